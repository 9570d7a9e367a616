// serve() in this process: whatever way the bus master leaves, the HTTP side and the watchdog are
// stopped and joined, and serve() returns its status rather than the process ending on the spot or
// waiting for ever.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "link/bios_serial.hpp"
#include "nodes/demo.hpp"
#include "serve_process.hpp"
#include "service/serve.hpp"
#include "support/sim_line.hpp"
#include "support/realtime.hpp"

namespace okavin::service::testing {
namespace {

struct ServeThreads : okavin::test::RealTime<ServeThreads> {};

TEST_F(ServeThreads, AFaultOfTheBusMasterEndsServeWithStatusOneAndEveryThreadJoined) {
  TempDir dir;
  SimLine sim{BusOptions{demo_nodes()}, 1'000'000};
  auto serial = make_bios_serial(PortOptions{}, sim.clock(), sim.factory());
  ServeSettings s;
  s.http_port = 0;
  s.token_file = dir.path + "/token";
  s.polls = {1};
  ::setenv("WATCHDOG_USEC", "200000", 1);  // a watchdog thread too
  const int status = serve(s, *serial, sim.clock(), "sim", [](Platform&, int, int) -> LineSettings {
    throw std::runtime_error("the line would not begin");
  });
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace okavin::service::testing
