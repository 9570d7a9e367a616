// The RS-485 settings: LIST read into the kernel's serial_rs485, refused lists, and a driver that has
// no RS-485 mode (a pty) refusing it as an open failure that leaves the port as it was.
#include "link/rs485.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "link/bios_serial.hpp"

namespace okavin {
namespace {

// Each list goes through parse_rs485, kernel_rs485 and describe_rs485, and the description is then
// parsed again. An empty list is valid and gives the defaults: RS-485 on, RTS high while sending,
// no delays.
TEST(Rs485List, SettingsAsTheDriverTakesThem) {
  // The two polarity flags exclude each other here: high sets only RTS_ON_SEND, low sets only
  // RTS_AFTER_SEND.
  constexpr unsigned kOn = SER_RS485_ENABLED, kHigh = SER_RS485_RTS_ON_SEND, kLow = SER_RS485_RTS_AFTER_SEND;
  const struct {
    const char* list;
    unsigned flags;
    unsigned before, after;
    const char* described;
  } cases[] = {
      {"", kOn | kHigh, 0, 0, "rts-on-send=high"},
      {"rts-on-send=high", kOn | kHigh, 0, 0, "rts-on-send=high"},
      {"rts-on-send=low", kOn | kLow, 0, 0, "rts-on-send=low"},
      {"delay-before=5", kOn | kHigh, 5, 0, "rts-on-send=high,delay-before=5"},
      {"delay-after=100,delay-before=0", kOn | kHigh, 0, 100, "rts-on-send=high,delay-after=100"},
      {"rx-during-tx", kOn | kHigh | SER_RS485_RX_DURING_TX, 0, 0, "rts-on-send=high,rx-during-tx"},
      {"rx-during-tx,rts-on-send=low,delay-before=1,delay-after=2",
       kOn | kLow | SER_RS485_RX_DURING_TX, 1, 2, "rts-on-send=low,delay-before=1,delay-after=2,rx-during-tx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string error;
    const auto settings = parse_rs485(c.list, error);
    ASSERT_TRUE(settings) << error;
    const serial_rs485 k = kernel_rs485(*settings);
    EXPECT_EQ(k.flags, c.flags);
    EXPECT_EQ(k.delay_rts_before_send, c.before);
    EXPECT_EQ(k.delay_rts_after_send, c.after);
    EXPECT_EQ(describe_rs485(k), c.described);
    // Read back the way it was described, it is the same again.
    const auto again = parse_rs485(c.described, error);
    // A zero delay is left out of the description, so this round trip also needs a missing delay
    // to parse as 0: "delay-after=100,delay-before=0" comes back as
    // "rts-on-send=high,delay-after=100".
    ASSERT_TRUE(again);
    EXPECT_TRUE(same_rs485(kernel_rs485(*again), k));
  }
}

// The second argument of kernel_rs485 is the state the port had before. Of its flags only the bus
// termination carries over; the address mode and the old RTS polarity are dropped, and the delay
// of 7 gives way to the default 0.
TEST(Rs485List, KeepsTheBoardsTerminationAndClearsModesItDoesNotUse) {
  serial_rs485 previous{};
  previous.flags = SER_RS485_TERMINATE_BUS | SER_RS485_ADDRB | SER_RS485_RTS_AFTER_SEND;
  previous.delay_rts_before_send = 7;
  const serial_rs485 k = kernel_rs485({}, previous);
  EXPECT_EQ(k.flags, unsigned(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_TERMINATE_BUS));
  EXPECT_EQ(k.delay_rts_before_send, 0u);
}

// same_rs485 compares what was asked for with what came back. Termination is ignored, but a
// changed delay, polarity, enable flag or receive-while-sending flag makes the two differ.
TEST(Rs485List, AnswerThatDiffersIsNotTheSame) {
  const serial_rs485 wanted = kernel_rs485({.rts_high_on_send = false, .delay_before_ms = 3});
  serial_rs485 got = wanted;
  got.flags |= SER_RS485_TERMINATE_BUS;  // not ours to judge
  EXPECT_TRUE(same_rs485(wanted, got));
  // The unary plus turns each lambda into a plain function pointer, which gives the braced list a
  // single element type. The XOR flips both polarity flags together: wanted holds RTS_AFTER_SEND,
  // so the copy ends with RTS_ON_SEND instead.
  for (auto change : {+[](serial_rs485& s) { s.delay_rts_before_send = 0; },
                      +[](serial_rs485& s) { s.flags ^= SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND; },
                      +[](serial_rs485& s) { s.flags &= ~unsigned(SER_RS485_ENABLED); },
                      +[](serial_rs485& s) { s.flags |= SER_RS485_RX_DURING_TX; }}) {
    // A fresh copy each time, so that every change is tested alone.
    serial_rs485 other = wanted;
    change(other);
    EXPECT_FALSE(same_rs485(wanted, other)) << describe_rs485(other);
  }
}

// The error texts are compared whole, so rewording a message or adding a setting to the list it
// quotes means changing these cases too. A trailing comma counts as an empty last setting and is
// refused as unknown.
TEST(Rs485List, RefusedLists) {
  const struct {
    const char* list;
    const char* error;
  } cases[] = {
      {"rts-on-send", "--rs485 rts-on-send needs high or low"},
      {"rts-on-send=up", "--rs485 rts-on-send needs high or low"},
      {"delay-before=101", "--rs485 delay-before needs milliseconds from 0 to 100"},
      {"delay-after=-1", "--rs485 delay-after needs milliseconds from 0 to 100"},
      {"delay-after=", "--rs485 delay-after needs milliseconds from 0 to 100"},
      {"delay-before", "--rs485 delay-before needs milliseconds from 0 to 100"},
      {"delay-before=1,delay-before=2", "--rs485 names delay-before twice"},
      {"rx-during-tx=1",
       "unknown --rs485 setting \"rx-during-tx=1\" (rts-on-send=high|low, delay-before=MS, delay-after=MS, rx-during-tx)"},
      {"rts-on-send=high,",
       "unknown --rs485 setting \"\" (rts-on-send=high|low, delay-before=MS, delay-after=MS, rx-during-tx)"},
      {"terminate",
       "unknown --rs485 setting \"terminate\" (rts-on-send=high|low, delay-before=MS, delay-after=MS, rx-during-tx)"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_rs485(c.list, error)) << c.list;
    EXPECT_EQ(error, c.error) << c.list;
  }
}

// A pty has no RS-485 mode: the open fails with a reason naming the device and RS-485, and the
// port is left as it was found (settings, exclusive flag, lock).
TEST(Rs485Open, RefusedOnAPtyAndThePortLeftAsItWas) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  // The settings are read through the master, which on Linux reports those of the slave side, so
  // the test need not open the slave before the port does.
  termios before{};
  tcgetattr(master, &before);

  RealClock clock;
  PortOptions options;
  options.com1 = slave;
  options.rs485 = Rs485Settings{};
  auto serial = make_bios_serial(options, clock, device_factory(clock));
  const std::string reason = serial->open(0);
  // Only the start of the reason is fixed; what follows the parenthesis is left open.
  EXPECT_EQ(reason.rfind(slave + ": the driver refuses RS-485 mode (", 0), 0u) << reason;
  // The port stays dead: a send reports the time-out and nothing reaches the far end.
  EXPECT_NE(serial->bioscom(1, 0x02, 0) & 0x8000, 0);

  termios after{};
  tcgetattr(master, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // Opened without waiting for a carrier and without becoming the controlling terminal. An
  // exclusive flag left behind could make this open fail with EBUSY, but a privileged process gets
  // past it, so the flag is also read below.
  const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(tty, 0);
  // Starts at 1 so that the check passes only if the ioctl really wrote 0.
  int exclusive = 1;
  ASSERT_EQ(::ioctl(tty, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  ::close(tty);
  // The same device now opens without RS-485 while the first service still exists, so the lock
  // must have been released when the open failed and not when the service is destroyed.
  options.rs485.reset();
  auto plain = make_bios_serial(options, clock, device_factory(clock));
  EXPECT_EQ(plain->open(0), "") << "the lock was given back";
  plain.reset();
  serial.reset();
  ::close(master);
}

}  // namespace
}  // namespace okavin
