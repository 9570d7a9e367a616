// `okavin scan` as a script runs it: no terminal, output on a pipe, against okavin-nodes on a pty at
// 9600 baud. The wall time of the whole command, from fork to exit (start-up frame, the wait for a
// quiet line, sweep, second looks, list), against its ideal, and its CPU time against that wall time, as the kernel
// reports them for the child. Three runs, the median of each figure. Prints figures; judges nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

std::string read_line(int fd, int limit_ms) {
  std::string seen;
  const auto start = Steady::now();
  while (seen.find('\n') == std::string::npos && ms_since(start) < limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen.substr(0, seen.find('\n'));
}

struct Run {
  bool ok = false;
  double wall_ms = 0, cpu_ms = 0;
  std::string out;
};

Run scan(const std::string& slave) {
  Run r;
  int p[2];
  if (pipe(p) != 0) return r;
  const auto start = Steady::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(p[1], 1);
    dup2(null, 2);
    close(p[0]);
    execl(OKAVIN_BIN, OKAVIN_BIN, "scan", "--baud", "9600", "--com1", slave.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  int status = 0;
  rusage ru{};
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  wait4(pid, &status, 0, &ru);
  r.wall_ms = ms_since(start);
  close(p[0]);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  r.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         r.out.rfind("present: 01 02 03 04 05 06 07 08 09 0a 0b 0c 1b\n", 0) == 0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  int p[2];
  if (pipe(p) != 0) return 1;
  const pid_t nodes = fork();
  if (nodes == 0) {
    dup2(p[1], 1);
    close(p[0]);
    execl(OKAVIN_NODES_BIN, OKAVIN_NODES_BIN, "--quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  const std::string slave = read_line(p[0], 5000);
  if (slave.empty()) {
    std::printf("command scan: okavin-nodes did not start\n");
    return 1;
  }

  std::vector<double> walls, cpus, shares;
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    const Run r = scan(slave);
    if (!r.ok) {
      std::printf("command scan: run %d did not list the nodes:\n%s\n", i + 1, r.out.c_str());
      ok = false;
      break;
    }
    walls.push_back(r.wall_ms);
    cpus.push_back(r.cpu_ms);
    shares.push_back(100 * r.cpu_ms / r.wall_ms);
    std::printf("  run %d: %.1f ms wall, %.1f ms CPU (%.2f %%)\n", i + 1, r.wall_ms, r.cpu_ms,
                shares.back());
  }
  kill(nodes, SIGTERM);
  waitpid(nodes, nullptr, 0);
  close(p[0]);
  if (!ok) return 1;

  // The console's sweep: 50 ms + 255 pauses of 20 ms + 256 frames of 4 character times. Before it the
  // command waits for a quiet line (a poll reply's time and a quiet gap after the start-up frame's
  // acknowledgement: 12 + 1.5 character times and 2 ms, from 12 character times on); after it, a second
  // look at each of the 13 nodes found: two pauses of 20 ms, two frames, and the line clear after the
  // second frame (the next node's acknowledgement, 6 character times after 2 ms, and a quiet gap).
  const double ct = 10e3 / 9600;
  const double sweep = 50 + 255 * 20 + 256 * 4 * ct;
  const double quiet_gap = 1.5 * ct + 2;
  const double quiet_start = 6 * ct + 2 + 6 * ct + 12 * ct + quiet_gap;
  const double look = 2 * 20 + 2 * 4 * ct + 2 * ct + 2 + 6 * ct + quiet_gap;
  const double ideal = quiet_start + sweep + 13 * look;
  std::printf("okavin scan at 9600 against okavin-nodes on a pty, no terminal, median of 3 runs\n");
  std::printf("  ideal: %.1f ms = quiet start %.1f + sweep %.1f + 13 second looks of %.1f\n", ideal,
              quiet_start, sweep, look);
  std::printf("FIGURE\tokavin scan at 9600, fork to exit (limit 1.01 x the ideal)\t%.1f\t%.1f\tms\n",
              median(walls), ideal);
  std::printf("FIGURE\tokavin scan at 9600, CPU share of its wall time (limit 2%%)\t%.2f\t2\t%%\n",
              median(shares));
  return 0;
}
