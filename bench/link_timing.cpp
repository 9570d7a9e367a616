// Timing of the serial link on this machine: how exact the pauses are, whether frames go out at the
// wire rate, and what waiting costs in CPU. Prints figures; judges nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/clock.hpp"
#include "link/bios_serial.hpp"
#include "link/line_settings.hpp"
#include "protocol/frame.hpp"

using namespace okavin;

namespace {

// User plus system time of the whole process, all threads included. The value only means something
// as a difference between two calls.
double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void pauses(RealClock& clock) {
  std::printf("pauses (sleep to absolute deadline), error in ms\n");
  std::printf("  %-8s %8s %8s %8s %8s\n", "pause", "runs", "median", "p99", "max");
  for (int ms : {20, 50, 100}) {
    const int runs = 40;
    std::vector<double> err;
    for (int i = 0; i < runs; ++i) {
      Micros start = clock.now();
      // The deadline is counted from `start`, so the error covers the late wake-up and the clock
      // calls around it: waking 20,150 us after the start of a 20 ms pause gives 0.150.
      clock.sleep_until(start + ms * 1000);
      err.push_back((clock.now() - start - ms * 1000) / 1000.0);
    }
    std::sort(err.begin(), err.end());
    // The samples must be sorted first, as the figures are picked by index: with 40 runs the
    // median is err[20], the upper of the two middle values.
    std::printf("  %-8d %8d %8.3f %8.3f %8.3f\n", ms, runs, err[runs / 2],
                err[std::min(runs - 1, int(runs * 0.99))], err.back());
    std::printf("FIGURE\tpause %d ms, median error (limit 0.2 ms)\t%.3f\t0.2\tms\n", ms, err[runs / 2]);
    std::printf("FIGURE\tpause %d ms, p99 error (limit 1 ms)\t%.3f\t1\tms\n", ms,
                err[std::min(runs - 1, int(runs * 0.99))]);
    std::printf("FIGURE\tpause %d ms, max error\t%.3f\t-\tms\n", ms, err.back());
  }
}

// Owns the master side and closes it. `slave` stays empty if any step of the set-up fails, and
// that is what callers test before they measure.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) slave = ptsname(master);
  }
  ~Pty() {
    if (master >= 0) close(master);
  }
  // Throws away what the port has sent, so that the pty's buffer does not fill up and hold back
  // the sender. It ends because the master is non-blocking: an empty pty makes read() fail instead
  // of wait.
  void drain() {
    char buf[256];
    while (read(master, buf, sizeof buf) > 0) {
    }
  }
};

void frames(RealClock& clock) {
  std::printf("frames over a pty, back to back: measured / (frames x bytes x character time)\n");
  std::printf("  %-6s %6s %7s %12s %12s %8s\n", "baud", "bytes", "frames", "measured ms", "expected ms",
              "ratio");
  for (const int baud : {9600, 1200}) {
    const int setp = console_rate(baud).parameter_byte;
    for (int data : {0, 6}) {
      Pty pty;
      PortOptions options;
      options.com1 = pty.slave;
      auto serial = make_bios_serial(options, clock, device_factory(clock));
      if (pty.slave.empty() || !serial->open(0).empty()) {
        std::printf("  (no pty available)\n");
        return;
      }
      serial->bioscom(0, setp, 0);
      auto frame = node_frame(1, data ? kPreset : kPoll, std::vector<int>(data, '5'));
      const int n = int(frame.size());
      // Fewer frames at the slow rate keep the runs similar in length: six-byte frames take 40 x 6
      // x 1.042 = 250 ms at 9600 and 6 x 6 x 8.333 = 300 ms at 1200.
      const int m = baud == 9600 ? 40 : 6;
      // Frame 1 fills the holding register; from frame 2 on every frame costs n character times.
      for (auto b : frame) serial->bioscom(1, b, 0);
      Micros start = 0;
      // The loop runs to f == m inclusive, but the last frame sends just its first byte. Timing
      // goes from the return of frame 0's first byte to the return of frame m's first byte, which
      // are exactly m x n characters apart. Taking both ends at the same point in a frame keeps
      // the cost of a single send from shifting the result.
      for (int f = 0; f <= m; ++f) {
        for (int i = 0; i < n; ++i) {
          serial->bioscom(1, frame[i], 0);
          if (i == 0 && f == 0) start = clock.now();
          if (i == 0 && f == m) break;
        }
        pty.drain();
      }
      double measured = (clock.now() - start) / 1000.0;
      double expected = m * n * char_time(baud) / 1000;
      std::printf("  %-6d %6d %7d %12.2f %12.2f %8.4f\n", baud, n, m, measured, expected, measured / expected);
      std::printf("FIGURE\tframe pacing, %d-byte frames at %d (ideal: n character times)\t%.2f\t%.2f\tms\n", n,
                  baud, measured, expected);
    }
  }
}

// Compares CPU time with wall time over two stretches: receives that run into their time-out, then
// paced sends with pauses between them.
void waiting_cost(RealClock& clock) {
  std::printf("CPU time while waiting\n");
  Pty pty;
  PortOptions options;
  options.com1 = pty.slave;
  options.rx_timeout = 100'000;
  auto serial = make_bios_serial(options, clock, device_factory(clock));
  if (pty.slave.empty() || !serial->open(0).empty()) return;
  serial->bioscom(0, 0x83, 0);
  double c0 = cpu_ms();
  Micros w0 = clock.now();
  // Nothing is written to the master side, so every one of these receives has to wait out its full
  // time-out.
  for (int i = 0; i < 10; ++i) serial->bioscom(2, 0, 0);  // receive time-outs, nothing arrives
  double c1 = cpu_ms();
  Micros w1 = clock.now();
  std::printf("  10 receive time-outs: wall %.1f ms, cpu %.3f ms (%.3f %%)\n", (w1 - w0) / 1e3, c1 - c0,
              100.0 * (c1 - c0) / ((w1 - w0) / 1e3));
  std::printf("FIGURE\tCPU while waiting out 10 receive time-outs\t%.3f\t-\tms\n", c1 - c0);
  // At 1200 the 60 bytes need about 500 ms on the wire and the five pauses add 250 ms, so the wall
  // time should come to roughly 750 ms. The percentage therefore covers both the pacing and the
  // sleeping.
  for (int f = 0; f < 5; ++f) {
    for (auto b : node_frame(1, kPreset, {1, 2, 3, 4, 5, 6})) serial->bioscom(1, b, 0);
    pty.drain();
    clock.sleep_for(50'000);
  }
  // This stretch is counted from c1 and w1, the end of the first one, so printing the first
  // results falls into it as well.
  double c2 = cpu_ms();
  Micros w2 = clock.now();
  std::printf("  5 paced 12-byte frames at 1200 with 50 ms pauses: wall %.1f ms, cpu %.3f ms (%.3f %%)\n",
              (w2 - w1) / 1e3, c2 - c1, 100.0 * (c2 - c1) / ((w2 - w1) / 1e3));
  std::printf("FIGURE\tCPU while sending 5 paced frames at 1200\t%.3f\t-\tms\n", c2 - c1);
}

}  // namespace

// The three parts run one after another on the same clock, so the CPU figures of the last are not
// mixed with work of the others.
int main() {
  RealClock clock;
  pauses(clock);
  frames(clock);
  waiting_cost(clock);
  return 0;
}
