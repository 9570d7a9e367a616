// Reply latency of the pty simulator: how long after a frame's last byte is through the wire the first
// reply byte can be read, less that byte's own wire time. Ideally this is the turnaround alone.
// usage: bench_nodes_turnaround [FRAMES]   (default 1000, at 9600 baud, turnaround 2 ms)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/line_settings.hpp"
#include "nodes/pty_bus.hpp"
#include "protocol/frame.hpp"

namespace {

using Steady = std::chrono::steady_clock;

double us_since(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int open_raw(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// The floor under any pty simulator: a thread that echoes each byte from the master at once. Returns
// the round trips (write to the slave until the echo can be read), in microseconds.
std::vector<double> pty_echo_round_trips(int n) {
  std::vector<double> rt;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return rt;
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  const int slave = open_raw(ptsname(master));
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[64];
      const ssize_t k = read(master, buf, sizeof buf);
      if (k > 0 && write(master, buf, static_cast<std::size_t>(k)) < 0) break;
    }
  });
  for (int i = 0; i < n; ++i) {
    const std::uint8_t b = 0x55;
    const auto t0 = Steady::now();
    if (write(slave, &b, 1) != 1) break;
    pollfd p{slave, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) break;
    rt.push_back(us_since(t0, Steady::now()));
    std::uint8_t buf[64];
    while (read(slave, buf, sizeof buf) > 0) {
    }
    usleep(5000);
  }
  stop = true;
  echo.join();
  close(slave);
  close(master);
  return rt;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double ct = okavin::char_time(9600);  // microseconds per character
  const okavin::Micros turnaround = 2000;
  okavin::PtyBus bus({.nodes = {0x05}, .turnaround = turnaround, .log_limit = 100});

  const int fd = open_raw(bus.slave_path().c_str());
  if (fd < 0) {
    perror(bus.slave_path().c_str());
    return 1;
  }

  std::vector<double> latency;
  int lost = 0;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Steady::now();
  for (int i = 0; i < frames; ++i) {
    const bool poll_frame = i % 2 == 0;
    const auto f = okavin::build_frame(0x05, poll_frame ? okavin::kPoll : okavin::kCheckActive);
    const std::size_t reply_len = poll_frame ? 12 : 6;
    const auto written = Steady::now();
    if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) {
      perror("write");
      return 1;
    }
    std::size_t got = 0;
    bool first = true;
    while (got < reply_len) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) {
        ++lost;
        break;
      }
      const auto now = Steady::now();
      std::uint8_t buf[32];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      if (first) {
        // The frame's last byte is through 6 ct after the write; the first reply byte takes 1 ct.
        latency.push_back(us_since(written, now) - 6 * ct - ct);
        first = false;
      }
      got += static_cast<std::size_t>(n);
    }
    usleep(5000);  // a quiet line between exchanges, as between the console's frames
  }
  const double wall = us_since(start, Steady::now()) / 1e6;
  getrusage(RUSAGE_SELF, &after);
  close(fd);

  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  if (latency.empty()) {
    std::printf("no replies (%d lost)\n", lost);
    return 1;
  }
  std::printf("pty simulator reply latency at 9600 baud, turnaround %.1f ms, %zu exchanges (%d lost)\n",
              turnaround / 1000.0, latency.size(), lost);
  std::printf("  first reply byte after the frame's end, less its wire time:\n");
  std::printf("    p50 %.3f ms   p99 %.3f ms   max %.3f ms\n", percentile(latency, 0.5) / 1000,
              percentile(latency, 0.99) / 1000, *std::max_element(latency.begin(), latency.end()) / 1000);
  std::printf("  beyond the turnaround at p99: %.3f ms (goal: at most 1 ms)\n",
              (percentile(latency, 0.99) - turnaround) / 1000);
  std::printf("  process CPU %.3f s over %.2f s wall\n", cpu(after) - cpu(before), wall);
  std::printf("FIGURE\tsimulator reply latency p99 (limit: turnaround + 1 ms)\t%.3f\t%.3f\tms\n",
              percentile(latency, 0.99) / 1000, turnaround / 1000.0 + 1);

  // What the machine itself adds: the same pty path with no bus and no waiting in between.
  const auto rt = pty_echo_round_trips(std::max(100, frames / 2));
  if (!rt.empty())
    std::printf("  plain pty echo round trip (the floor, %zu bytes): p50 %.3f ms   p99 %.3f ms   max %.3f ms\n",
                rt.size(), percentile(rt, 0.5) / 1000, percentile(rt, 0.99) / 1000,
                *std::max_element(rt.begin(), rt.end()) / 1000);
  return 0;
}
