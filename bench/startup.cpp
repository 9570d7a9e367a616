// Start-up and menu figures: CPU time from start-up to the menu, bytes a menu redraw writes to a
// terminal, and CPU used while the real console waits at the menu. Prints figures; judges nothing.
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/program.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/screens.hpp"
#include "console/scripted_keys.hpp"
#include "console/terminal.hpp"
#include "link/bios_serial.hpp"
#include "nodes/demo.hpp"
#include "operations/platform.hpp"
#include "support/sim_line.hpp"

using namespace okavin;

namespace {

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The program from its first drawing to the menu read, on the virtual clock and the simulated bus.
void startup_cpu() {
  constexpr int kRuns = 300;
  const double before = cpu_ms();
  for (int i = 0; i < kRuns; ++i) {
    SimLine line(BusOptions{demo_nodes()});
    auto serial = make_bios_serial(PortOptions{}, line.clock(), line.factory());
    Screen screen;
    ScriptedKeys keys(line.clock());
    keys.type("1\r3\r");
    Keyboard keyboard(keys);
    Platform io(screen, keyboard, *serial, line.clock());
    try {
      run_program(io);
    } catch (const ScriptEnded&) {
      // the script ends at the menu read
    }
  }
  std::printf("start-up to the menu (virtual clock, simulated bus): %.3f ms CPU per run (%d runs)\n",
              (cpu_ms() - before) / kRuns, kRuns);
  std::printf("FIGURE\tstart-up to the menu, CPU per run (limit 20 ms)\t%.3f\t20\tms\n", (cpu_ms() - before) / kRuns);
}

// The parent's side of the redraw count: reads the pty's master all along, so that the child never
// blocks on a full buffer. Drains what is still on its way: reads until the master stays quiet for
// `quiet_ms`, and returns how many bytes came (-1 once the child's side is closed).
long drain_master(int master, int quiet_ms) {
  long got = 0;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, quiet_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return got;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got > 0 ? got : -1;  // EIO: the child's side is closed
    got += n;
  }
}

// In a child on a fresh pty: the Terminal draws the start-up screens and menus. After its set-up and
// after each step's flush the child names the step on a pipe and waits for the parent's go-ahead; the
// parent counts what the master carried for that step.
void redraw_bytes() {
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0) return;
  if (pipe(to_child) != 0) {
    close(to_parent[0]);
    close(to_parent[1]);
    return;
  }
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 25;
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, &ws);
  if (child < 0) {
    std::printf("menu redraw bytes: no pty (%s)\n", std::strerror(errno));
    for (const int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
    return;
  }
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    // One line per step on the pipe, then the parent's one-byte go-ahead.
    auto tell = [&](const std::string& line) {
      const std::string msg = line + "\n";
      (void)!write(to_parent[1], msg.data(), msg.size());
      char go;
      (void)!read(to_child[0], &go, 1);
    };
    try {
      Screen screen;
      Terminal terminal(screen);
      tell("");  // the set-up's own bytes are no step's
      auto step = [&](const char* what) {
        terminal.flush();
        tell(what);
      };
      logo(screen);
      draw_box(screen, 1, 5, 80, 24, 1, 1);
      menu(screen);
      step("first menu, whole screen (logo header included)");
      dialog_box(screen, " PRESET ACTIVE ", 31);
      result_line(screen, "Complet    :", "Type enter key ");
      step("an operation's dialog box and result line");
      draw_box(screen, 1, 5, 80, 24, 1, 1);
      menu(screen);
      step("menu redrawn after that operation");
      draw_box(screen, 1, 5, 80, 24, 1, 1);
      menu(screen);
      step("menu redrawn over an unchanged menu");
      terminal.invalidate();
      step("whole screen repainted from scratch");
    } catch (const std::exception& e) {
      tell(std::string("!") + e.what());
    }
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  // Long enough for the kernel to hand a flush's last bytes from the slave to the master.
  constexpr int kQuietMs = 50;
  std::string report, pending;
  long counted = 0;
  char buf[512];
  for (bool open = true; open;) {
    pollfd p[2] = {{master, POLLIN, 0}, {to_parent[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      const long n = drain_master(master, 0);
      if (n > 0) counted += n;
    }
    if (!(p[1].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = read(to_parent[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string what = pending.substr(0, end);
      pending.erase(0, end + 1);
      const long rest = drain_master(master, kQuietMs);
      if (rest > 0) counted += rest;
      char line[200];
      if (!what.empty() && what[0] == '!') {
        report += "  terminal failed: " + what.substr(1) + "\n";
        open = false;
      } else if (!what.empty()) {
        std::snprintf(line, sizeof line, "  %-58s %6ld bytes\n", what.c_str(), counted);
        report += line;
        std::snprintf(line, sizeof line, "FIGURE\tterminal bytes: %s (limit 4 KiB)\t%ld\t4096\tbytes\n",
                      what.c_str(), counted);
        report += line;
      }
      counted = 0;
      (void)!write(to_child[1], "g", 1);
    }
  }
  close(to_child[1]);
  // What the Terminal's restore writes is no step's either: drained until the child's side closes.
  while (drain_master(master, 1000) > 0) {
  }
  close(to_parent[0]);
  close(master);
  waitpid(child, nullptr, 0);
  std::printf("bytes written to an 80x25 xterm-256color terminal (UTF-8):\n%s", report.c_str());
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// utime + stime in clock ticks from a /proc stat file.
long cpu_ticks(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

// A figure in KiB from a /proc status file ("VmHWM:", "VmRSS:"), -1 when it is not there.
long status_kib(const std::string& status_path, const std::string& field) {
  std::ifstream in(status_path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

// The real console with --demo in tmux, left at the menu for two seconds: its CPU there, and its peak
// resident memory once there.
void idle_cpu_at_menu() {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
    std::printf("CPU at the menu: skipped (no tmux)\n");
    return;
  }
  const std::string id = "okavin-bench-" + std::to_string(getpid());
  const std::string tmux = "tmux -L " + id + " -f /dev/null ";
  const std::string pidfile = "/tmp/" + id + ".pid";
  run(tmux + "new-session -d -x 80 -y 25 \"sh -c 'echo \\$\\$ > " + pidfile + "; exec " OKAVIN_BIN
             " --demo'\"");
  auto wait_for = [&](const char* text) {
    for (int i = 0; i < 200; ++i) {
      if (run(tmux + "capture-pane -p").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  if (!wait_for("Select serial port")) {
    std::printf("CPU at the menu: the console did not start\n");
  } else {
    run(tmux + "send-keys 1 Enter");
    wait_for("chioe");
    run(tmux + "send-keys 3 Enter");
    if (wait_for("Select choice ?")) {
      std::ifstream in(pidfile);
      int pid = 0;
      in >> pid;
      const std::string proc = "/proc/" + std::to_string(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long main0 = cpu_ticks(proc + "/task/" + std::to_string(pid) + "/stat");
      const long all0 = cpu_ticks(proc + "/stat");
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const long main1 = cpu_ticks(proc + "/task/" + std::to_string(pid) + "/stat");
      const long all1 = cpu_ticks(proc + "/stat");
      const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
      std::printf("CPU at the menu over 2 s: console thread %.0f ms, whole process (with the demo bus) "
                  "%.0f ms (tick %.0f ms)\n",
                  (main1 - main0) * tick_ms, (all1 - all0) * tick_ms, tick_ms);
      std::printf("FIGURE\tCPU of the console thread waiting 2 s at the menu\t%.0f\t-\tms\n", (main1 - main0) * tick_ms);
      const long peak = status_kib(proc + "/status", "VmHWM:");
      std::printf("peak resident memory at the menu of okavin --demo (VmHWM): %ld KiB\n", peak);
      std::printf("FIGURE\tconsole peak RSS at the menu of okavin --demo (VmHWM, limit 6 MB)\t%ld\t6144\tKiB\n", peak);
    } else {
      std::printf("CPU at the menu: the menu did not appear\n");
    }
  }
  run(tmux + "kill-server 2>/dev/null");
  std::remove(pidfile.c_str());
}

}  // namespace

int main() {
  startup_cpu();
  redraw_bytes();
  idle_cpu_at_menu();
  return 0;
}
