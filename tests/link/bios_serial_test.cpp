#include "link/bios_serial.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "link/scripted_transport.hpp"
#include "protocol/frame.hpp"

namespace okavin {
namespace {

using test::Script;
using test::ScriptedTransport;

class BiosSerialOverScript : public ::testing::Test {
 protected:
  VirtualClock clock{5'000'000};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::vector<std::string> opened;
  bool refuse = false;

  std::unique_ptr<SerialLine> make(PortOptions options = {}) {
    options.com1 = "/dev/first";
    options.com2 = "/dev/second";
    return make_bios_serial(options, clock,
                            [this](const std::string& device, std::string& error) -> std::unique_ptr<Transport> {
                              opened.push_back(device);
                              if (refuse) {
                                error = device + ": no such device";
                                return nullptr;
                              }
                              return std::make_unique<ScriptedTransport>(clock, script);
                            });
  }
};

TEST_F(BiosSerialOverScript, PortIndexChoosesTheDevice) {
  auto serial = make();
  EXPECT_EQ(serial->open(0), "");
  EXPECT_EQ(serial->open(1), "");
  EXPECT_EQ(serial->open(7), "");
  EXPECT_EQ(opened, (std::vector<std::string>{"/dev/first", "/dev/second", "/dev/second"}));
}

TEST_F(BiosSerialOverScript, OnlyLowEightBitsOfFunctionAndByteCount) {
  auto serial = make();
  ASSERT_EQ(serial->open(0), "");
  serial->bioscom(0x100, 0x1E3, 0);
  EXPECT_EQ(script->rates, (std::vector<int>{9600}));
  EXPECT_EQ(serial->bioscom(0x101, 0x141, 0), 0x6041);
  ASSERT_EQ(script->writes.size(), 1u);
  EXPECT_EQ(script->writes[0].byte, 0x41);
  // The byte passed to a receive carries nothing.
  script->arrive(clock.now(), {0x31, 0x32});
  EXPECT_EQ(serial->bioscom(2, 0x00, 0), 0x31);
  EXPECT_EQ(serial->bioscom(2, 0xAB, 0), 0x32);
}

TEST_F(BiosSerialOverScript, DeadPortsReportTimeOut) {
  auto serial = make();
  // Port 1 was never opened; port 0 could not be opened.
  refuse = true;
  EXPECT_EQ(serial->open(0), "/dev/first: no such device");
  for (int port : {0, 1}) {
    EXPECT_EQ(serial->bioscom(1, 0x02, port), 0xE002) << "port " << port;
    // The time-out asked for, at 9600; at 1200 never less than a node takes to begin a poll reply
    // and hand all twelve bytes over at once: 14 character times and the turnaround allowance.
    for (const auto& [parameter, timeout] : {std::pair<int, Micros>{0xE3, PortOptions{}.rx_timeout}, {0x83, 14 * 8334 + 20'000}}) {
      serial->bioscom(0, parameter, port);
      Micros t = clock.now();
      EXPECT_EQ(serial->bioscom(2, 0, port), 0x8000);
      EXPECT_EQ(clock.now() - t, timeout);
    }
  }
}

TEST_F(BiosSerialOverScript, TraceShowsFramesRunsAndVerdicts) {
  char path[] = "/tmp/okavin-trace-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    PortOptions options;
    options.trace_path = path;
    auto serial = make(options);
    ASSERT_EQ(serial->open(0), "");
    serial->bioscom(0, 0xE3, 0);
    for (auto b : node_frame(1, kPreset, {'1', '2', '3', '4', '5', '6'})) serial->bioscom(1, b, 0);
    script->arrive(clock.now() + 2000, {0x02, 0x01, 0x21});
    clock.sleep_for(50'000);
    for (auto b : node_frame(5, kPoll)) serial->bioscom(1, b, 0);
    script->arrive(clock.now() + 3000, {0x31, 0x32});
    for (int i = 0; i < 4; ++i) serial->bioscom(2, 0, 0);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << text.str();
  EXPECT_EQ(lines[0], "     0.000 * port 1: opened /dev/first");
  EXPECT_EQ(lines[1], "     0.000 = init e3 -> 6000 (9600 8N1)");
  // A frame with data carries its status words too, without the answer test, which is a probe's.
  EXPECT_EQ(lines[2], "     0.000 > 02 01 22 06 31 32 33 34 35 36 03 23  | 6002 2001 2022 2006 2031 2032 2033 "
                      "2034 2035 2036 2003 2023");
  // The reply kept its first byte in the register and lost the rest; the bytes of the run came later.
  EXPECT_EQ(lines[3].substr(10), " > 02 05 21 00 03 25  | 6302 2105 2121 2100 2103 2125 xor 4200 pass");
  EXPECT_EQ(lines[4].substr(10), " < 02 31 32 8000");
  EXPECT_LT(std::stod(lines[2]), std::stod(lines[3]));
  EXPECT_LT(std::stod(lines[3]), std::stod(lines[4]));
}

// With echo expected, the echoes taken off the line leave no trace; one that came back wrong and one
// that never came are marked after the frame they belong to.
TEST_F(BiosSerialOverScript, TraceMarksEchoesThatWentMissingOrCameBackWrong) {
  char path[] = "/tmp/okavin-trace-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The adapter echoes each byte as it leaves the wire at 9600 baud: the first frame whole, the
  // second with its command code changed, the third not at all.
  int written = 0;
  double wire = 0;
  script->on_write = [&](Micros at, std::uint8_t byte) {
    wire = std::max(double(at), wire) + 10e6 / 9600;
    const int n = written++;
    if (n < 12) script->arrive_one(Micros(wire), n == 8 ? 0x61 : byte);
  };
  {
    PortOptions options;
    options.trace_path = path;
    options.echo = true;
    auto serial = make(options);
    ASSERT_EQ(serial->open(0), "");
    serial->bioscom(0, 0xE3, 0);
    for (int to : {1, 2, 3}) {
      for (auto b : node_frame(to, kCheckActive)) serial->bioscom(1, b, 0);
      clock.sleep_for(20'000);
    }
    serial->bioscom(2, 0, 0);
    serial->bioscom(2, 0, 0);
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line.substr(10));
  ASSERT_EQ(lines.size(), 8u) << text.str();
  EXPECT_EQ(lines[2], " > 02 01 20 00 03 20  | 6002 2001 2020 2000 2003 2020 xor 4000 fail");
  // The wrong byte came as the fifth send looked, the unawaited echo of the length byte as the sixth:
  // a pass that only tells where those bytes fell.
  EXPECT_EQ(lines[3], " > 02 02 20 00 03 23  | 6002 2002 2020 2000 2103 2323 xor 4200 pass, disturbed: "
                      "bytes came in while the probe went out");
  EXPECT_EQ(lines[4], " ! echo wrong: 0061 came back for 20 00 (the rest of that frame not awaited)");
  EXPECT_EQ(lines[5], " > 02 03 20 00 03 22  | 6302 2103 2120 2100 2103 2122 xor 4200 pass");
  EXPECT_EQ(lines[6], " < 61 8000");
  EXPECT_EQ(lines[7], " ! echo missing: 02 03 20 00 03 22 (none of that frame came back: does this "
                      "adapter echo?)");
}

std::vector<std::string> trace_lines(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min<size_t>(10, line.size())));
  unlink(path);
  return lines;
}

// A line that echoes otherwise than the options say is marked in the trace and told by line_fault()
// for that port alone.
TEST_F(BiosSerialOverScript, ALineThatEchoesOtherwiseThanToldIsTracedAndTold) {
  const std::string kUseEcho = "the frames sent come back as they go out: this adapter echoes; use --echo";
  const std::string kNoEcho =
      "the echo of the frames sent did not come back: does this adapter echo? leave out --echo";
  auto echoing = [this] {
    script->on_write = [this, wire = 0.0](Micros at, std::uint8_t byte) mutable {
      wire = std::max(double(at), wire) + 10e6 / 9600;
      script->arrive_one(Micros(wire), byte);
    };
  };
  auto send = [](SerialService& serial, const std::vector<std::uint8_t>& frame) {
    for (auto b : frame) serial.bioscom(1, b, 0);
  };
  char path[] = "/tmp/okavin-trace-XXXXXX";
  close(mkstemp(path));
  {
    SCOPED_TRACE("an echoing adapter without --echo");
    echoing();
    PortOptions options;
    options.trace_path = path;
    auto serial = make(options);
    ASSERT_EQ(serial->open(0), "");
    ASSERT_EQ(serial->open(1), "");
    serial->bioscom(0, 0xE3, 0);
    send(*serial, node_frame(2, kCheckActive));
    clock.sleep_for(50'000);
    EXPECT_EQ(serial->line_fault(0), "") << "the frame's echo is not all in yet";
    send(*serial, node_frame(5, kPoll));
    EXPECT_EQ(serial->line_fault(0), kUseEcho);
    EXPECT_EQ(serial->line_fault(1), "");
    serial.reset();
    const auto lines = trace_lines(path);
    ASSERT_EQ(lines.size(), 6u);
    // Found as the next frame began, before its bytes went out.
    EXPECT_EQ(lines[4], " ! echo seen: 02 02 20 00 03 23 came back as it went out (this adapter echoes: use --echo)");
  }
  script = std::make_shared<Script>();  // a new adapter, the first one's echoes gone with it
  {
    SCOPED_TRACE("--echo on an adapter that gives nothing back");
    close(mkstemp(path));
    PortOptions options;
    options.trace_path = path;
    options.echo = true;
    auto serial = make(options);
    ASSERT_EQ(serial->open(0), "");
    serial->bioscom(0, 0xE3, 0);
    send(*serial, node_frame(0x20, kRelayOn));
    EXPECT_EQ(serial->line_fault(0), "");
    serial->settle(0, true);
    EXPECT_EQ(serial->line_fault(0), kNoEcho);
    serial.reset();
    // Given up byte by byte as the time-out of each ran out; the last one completes the frame.
    const auto lines = trace_lines(path);
    std::string missing;
    for (const auto& line : lines)
      if (line.rfind(" ! echo missing:", 0) == 0) missing += line.substr(16, line.find(" (") - 16);
    EXPECT_EQ(missing, " 02 20 25 00 03 04");
    ASSERT_FALSE(lines.empty());
    const std::string mark = " (none of that frame came back: does this adapter echo?)";
    EXPECT_EQ(lines.back().substr(lines.back().size() - mark.size()), mark);
  }
  {
    SCOPED_TRACE("--echo where the nodes' replies come in place of the echo");
    PortOptions options;
    options.echo = true;
    const std::vector<std::uint8_t> reply = {0x02, 0x05, 0x21, 0x06, 0x30, 0x30,
                                             0x30, 0x30, 0x30, 0x31, 0x03, 0x26};
    auto exchange = [&](SerialService& serial, const std::vector<std::uint8_t>& frame,
                        const std::vector<std::uint8_t>& answer) {
      send(serial, frame);
      for (auto b : answer) script->arrive(clock.now() + 5'000, {b});
      clock.sleep_for(50'000);
    };
    // An acknowledgement that repeats its frame is taken for the echo; the head of a poll reply too,
    // and then its length byte is a wrong echo, with none seen coming back as its frame went out.
    // One such could be a collision on the very first frame: it is told once nothing more is to come.
    auto serial = make(options);
    ASSERT_EQ(serial->open(0), "");
    serial->bioscom(0, 0xE3, 0);
    exchange(*serial, node_frame(5, kRelayOn), node_frame(5, kRelayOn));
    exchange(*serial, node_frame(5, kPoll), reply);
    exchange(*serial, node_frame(5, kRelayOff), node_frame(5, kRelayOff));
    EXPECT_EQ(serial->line_fault(0), "");
    serial->settle(0, true);
    EXPECT_EQ(serial->line_fault(0), kNoEcho);
    // A second one is enough at once.
    script = std::make_shared<Script>();
    serial = make(options);
    ASSERT_EQ(serial->open(0), "");
    for (int n = 0; n < 2; ++n) exchange(*serial, node_frame(5, kPoll), reply);
    send(*serial, node_frame(5, kRelayOn));
    EXPECT_EQ(serial->line_fault(0), kNoEcho);
  }
}

}  // namespace
}  // namespace okavin
