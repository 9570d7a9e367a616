// The real console as an operator runs it: okavin on a pty terminal of 80x25 against okavin-nodes on a
// pty, through start-up, one Check active sweep at 9600 baud and Exit. Its peak memory (ru_maxrss),
// its CPU time against the session's wall time, and the bytes it wrote to the terminal during the
// sweep, as the kernel reports them for the child. Prints figures; judges nothing.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// What a child wrote to `fd`, read until `marker` shows up (true) or `limit_ms` pass (false).
bool read_until(int fd, std::string& seen, const char* marker, int limit_ms, std::size_t* count = nullptr) {
  const auto start = Steady::now();
  const std::size_t from = seen.size();
  while (ms_since(start) < limit_ms) {
    if (seen.find(marker, from) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (count) *count += static_cast<std::size_t>(n);
  }
  return seen.find(marker, from) != std::string::npos;
}

pid_t start_nodes(std::string& slave, int& out) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    execl(OKAVIN_NODES_BIN, OKAVIN_NODES_BIN, "--quiet", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  out = p[0];
  std::string line;
  if (!read_until(out, line, "\n", 5000)) return pid;
  slave = line.substr(0, line.find('\n'));
  return pid;
}

}  // namespace

int main() {
  std::string slave;
  int nodes_out = -1;
  const pid_t nodes = start_nodes(slave, nodes_out);
  if (nodes < 0 || slave.empty()) {
    std::printf("console session: okavin-nodes did not start\n");
    return 1;
  }

  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  int master = -1;
  const auto session_start = Steady::now();
  const pid_t console = forkpty(&master, nullptr, nullptr, &ws);
  if (console == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    execl(OKAVIN_BIN, OKAVIN_BIN, "--com1", slave.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (console < 0) {
    std::printf("console session: no pty (%s)\n", std::strerror(errno));
    kill(nodes, SIGTERM);
    return 1;
  }

  std::string seen;
  std::size_t sweep_bytes = 0;
  double sweep_ms = 0;
  bool ok = read_until(master, seen, "serial", 5000);
  if (ok) ok = write(master, "1\r", 2) == 2 && read_until(master, seen, "chioe", 5000);
  if (ok) ok = write(master, "3\r", 2) == 2 && read_until(master, seen, "choice", 5000);
  if (ok) {
    const auto sweep_start = Steady::now();
    ok = write(master, "2", 1) == 1 && read_until(master, seen, "Type", 30000, &sweep_bytes);
    sweep_ms = ms_since(sweep_start);
  }
  if (ok) ok = write(master, "\r", 1) == 1 && read_until(master, seen, "choice", 5000);
  if (ok) ok = write(master, "0", 1) == 1;

  // The console ends on "0"; its resource use comes with its exit.
  int status = 0;
  rusage ru{};
  const auto wait_start = Steady::now();
  pid_t done = 0;
  while ((done = wait4(console, &status, WNOHANG, &ru)) == 0 && ms_since(wait_start) < 5000) {
    char buf[4096];
    if (read(master, buf, sizeof buf) < 0) usleep(10'000);
  }
  const double session_ms = ms_since(session_start);
  if (done != console) {
    kill(console, SIGKILL);
    wait4(console, &status, 0, &ru);
    ok = false;
  }
  close(master);
  kill(nodes, SIGTERM);
  waitpid(nodes, nullptr, 0);
  close(nodes_out);

  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("console session: did not run to its end (status %d)\n", status);
    return 1;
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  const double cpu = ms(ru.ru_utime) + ms(ru.ru_stime);
  std::printf("okavin against okavin-nodes on ptys: start-up, one Check active sweep at 9600 baud, Exit\n");
  std::printf("  session %.0f ms wall, console CPU %.1f ms (%.2f %%)\n", session_ms, cpu, 100 * cpu / session_ms);
  std::printf("  sweep %.0f ms, %zu bytes to the terminal during it\n", sweep_ms, sweep_bytes);
  std::printf("  peak memory of the console (ru_maxrss) %ld KiB\n", ru.ru_maxrss);
  std::printf("FIGURE\tconsole peak memory over a session with a sweep (ru_maxrss)\t%ld\t-\tKiB\n", ru.ru_maxrss);
  std::printf("FIGURE\tconsole CPU over a session with a 9600 sweep (limit 2%% of wall)\t%.1f\t%.1f\tms\n", cpu,
              0.02 * session_ms);
  std::printf("FIGURE\tbytes to the terminal during a 9600 sweep\t%zu\t-\tbytes\n", sweep_bytes);
  // From the key "2" to the end prompt on the terminal: 50 ms + 255 pauses of 20 ms + 256 frames
  // of 4 character times.
  const double ideal = 50 + 255 * 20 + 256 * 4 * (10e3 / 9600);
  std::printf("FIGURE\tcheck active sweep at 9600 seen on the terminal (limit 1.01 x ideal)\t%.1f\t%.1f\tms\n",
              sweep_ms, ideal);
  return 0;
}
