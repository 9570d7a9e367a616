// `okavin scan` and `okavin poll 1 --passes 2` through a device that hands each reply over whole
// (okavin-nodes --burst, ser2net raw in front of the paced simulator) against the same on the paced
// simulator's pty, at 9600 and 1200 baud: the wall time of the whole command, fork to exit, and its
// ratio to the paced one. The demo bus's nodes, each command once. Prints figures; judges nothing
// (a command that does not end with status 0 is said so).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/servers/ser2net.hpp"
#include "nodes/demo.hpp"
#include "nodes/pty_bus.hpp"

using namespace okavin;

namespace {

struct Run {
  int status = -1;
  double wall_ms = 0;
};

Run command(std::vector<std::string> args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(OKAVIN_BIN)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(OKAVIN_BIN, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Run r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return r;
}

struct Commands {
  Run scan, poll;
};

Commands both(const std::string& device, int baud) {
  const std::string rate = std::to_string(baud);
  Commands c;
  c.scan = command({"scan", "--com1", device, "--baud", rate});
  c.poll = command({"poll", "1", "--passes", "2", "--com1", device, "--baud", rate});
  return c;
}

void tell(const char* what, const char* form, int baud, const Run& r, const Run& paced) {
  if (r.status != 0) std::printf("%s at %d through %s ended with status %d\n", what, baud, form, r.status);
  std::printf("FIGURE\t%s at %d through %s, to the paced pty (aim 1.1)\t%.1f\t%.1f\tms\n", what, baud, form,
              r.wall_ms, paced.wall_ms);
}

}  // namespace

int main() {
  const std::string ser2net = test::find_ser2net();
  for (const int baud : {9600, 1200}) {
    Commands paced, burst, raw;
    {
      PtyBus bus({.nodes = demo_nodes(), .baud = baud, .log_limit = 1000});
      paced = both(bus.slave_path(), baud);
      if (!ser2net.empty()) {
        const std::string setting = std::to_string(baud) + "n81";
        test::Ser2net server(bus.slave_path(), setting, setting);
        if (server.ready()) raw = both("tcp:" + server.raw(), baud);
      }
    }
    {
      PtyBus bus({.nodes = demo_nodes(), .burst = true, .baud = baud, .log_limit = 1000});
      burst = both(bus.slave_path(), baud);
    }
    for (const auto& [name, r] : {std::pair{"paced pty", &paced}, {"okavin-nodes --burst", &burst}, {"ser2net raw", &raw}}) {
      if (r->scan.status < 0) continue;
      tell("okavin scan", name, baud, r->scan, paced.scan);
      tell("okavin poll 1, two passes", name, baud, r->poll, paced.poll);
    }
  }
  return 0;
}
