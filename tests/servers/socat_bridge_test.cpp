// The commands through the bridge many sites put in front of a serial device: socat listening on TCP
// with fork, in front of the pty on which the simulator serves the bus, one command right after the
// other. The child of the connection before still reads the device for half a second and can leave
// the next connection's child stuck in a read, passing on nothing from the first reply it lost: a
// command may then not be able to judge (status 4), but never says "no answer" of a node that is
// there or answers for one that is not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/detached.hpp"
#include "nodes/pty_bus.hpp"
#include "ser2net.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/long_frame_gap.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

bool have_socat() { return std::system("command -v socat >/dev/null 2>&1") == 0; }

// socat with fork in front of `device` at `baud`, in a process group of its own, so that the
// children it forked end with it.
class SocatBridge {
 public:
  SocatBridge(const std::string& device, int baud) : port_(test::free_port()) {
    const std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string file = "FILE:" + device + ",raw,echo=0,b" + std::to_string(baud);
    pid_ = test::fork_child();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execlp("socat", "socat", listen.c_str(), file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // as the child does: whichever runs first
    for (int i = 0; i < 250 && !ready_; ++i) {
      ready_ = test::accepts(port_);
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SocatBridge() {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SocatBridge(const SocatBridge&) = delete;
  SocatBridge& operator=(const SocatBridge&) = delete;

  bool ready() const { return ready_; }
  std::string device() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct ThroughSocat : okavin::test::RealTime<ThroughSocat> {};

TEST_F(ThroughSocat, CommandsOneAfterAnotherAreNeverWrong) {
  if (!have_socat()) {
    if (std::getenv("CI")) ADD_FAILURE() << "socat is not installed (./dev installs it)";
    GTEST_SKIP() << "socat is not installed";
  }
  PtyBus bus({.nodes = {0x05, 0x1B}, .baud = 9600, .frame_gap = test::kLongFrameGap});
  SocatBridge bridge(bus.slave_path(), 9600);
  ASSERT_TRUE(bridge.ready());
  const struct {
    const char* address;
    int status;
  } commands[] = {{"1b", 0}, {"1c", 3}, {"5", 0}};
  int not_judged = 0;
  for (int i = 0; i < 15; ++i) {
    const auto& c = commands[i % 3];
    SCOPED_TRACE(std::string("relay ") + c.address + " on, command " + std::to_string(i + 1));
    e2e::Detached run({"relay", c.address, "on", "--com1", bridge.device(), "--baud", "9600"});
    const int status = run.wait(std::chrono::seconds(30));
    if (status == 4) ++not_judged;
    EXPECT_TRUE(status == c.status || status == 4) << status << "\n" << run.out << run.err;
  }
  std::printf("%d of 15 commands could not be judged\n", not_judged);
}

}  // namespace
}  // namespace okavin
