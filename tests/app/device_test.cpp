// The devices made ready from the device options: the --demo bus, echoing under --echo.
#include "app/device.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "protocol/frame.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

// Writes `frame` to the demo bus's pty and returns what comes back within half a second.
std::vector<std::uint8_t> what_comes_back(const std::string& slave, const std::vector<std::uint8_t>& frame) {
  const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(fd, 0) << slave;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  EXPECT_EQ(::write(fd, frame.data(), frame.size()), ssize_t(frame.size()));
  std::vector<std::uint8_t> got;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 500) > 0) {
    std::uint8_t buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fd);
  return got;
}

struct DevicesMadeReady : okavin::test::RealTime<DevicesMadeReady> {};

TEST_F(DevicesMadeReady, DemoBusOnBothPortsAndEchoingWithEcho) {
  const auto absent = node_frame(0x20, kRelayOn);  // no demo node there: nothing but an echo
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "--demo --echo" : "--demo");
    DeviceOptions options;
    options.demo = true;
    options.ports.echo = echo;
    Devices devices;
    ASSERT_FALSE(prepare_devices(options, devices));
    ASSERT_TRUE(devices.demo_bus);
    EXPECT_EQ(options.ports.com1, devices.demo_bus->slave_path());
    EXPECT_EQ(options.ports.com2, devices.demo_bus->slave_path());
    EXPECT_EQ(what_comes_back(options.ports.com1, absent), echo ? absent : std::vector<std::uint8_t>{});
  }
}

}  // namespace
}  // namespace okavin
