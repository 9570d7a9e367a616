// Start-up: the port and baud dialogs, the initialise call and the start-up frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "link/bios_serial.hpp"
#include "program_fixture.hpp"

namespace okavin::testing {
namespace {

struct LineCase {
  const char* answers;  // port answer, baud answer
  int port;
  int parameter_byte;
};
inline std::ostream& operator<<(std::ostream& os, const LineCase& c) {
  return os << "COM " << c.port << " setp " << std::hex << c.parameter_byte << std::dec;
}


class StartUpLine : public ::testing::TestWithParam<LineCase> {};

// The initialise call comes first, with the parameter byte of the baud choice, then the start-up frame
// one send per byte; nothing is received before the menu.
TEST_P(StartUpLine, InitialisesThePortThenSendsTheStartUpFrame) {
  const LineCase c = GetParam();
  ProgramRig rig;
  rig.keys.type(c.answers);
  EXPECT_FALSE(rig.run());  // waits at the menu when the script ends
  EXPECT_EQ(rig.serial.opens, std::vector<int>{c.port});
  const std::vector<SerialCall> expected{{0, c.parameter_byte, c.port},    {1, 0x02, c.port}, {1, 0x02, c.port},
                                         {1, 0x20, c.port},      {1, 0x00, c.port}, {1, 0x03, c.port},
                                         {1, 0x23, c.port}};
  EXPECT_EQ(rig.serial.calls, expected);
  EXPECT_EQ(rig.last_wait().text(19, 31, 45), "Select choice ?");
}

INSTANTIATE_TEST_SUITE_P(BaudChoices, StartUpLine,
                         ::testing::Values(LineCase{"1\r0\r", 0, 0x83}, LineCase{"1\r1\r", 0, 0xA3},
                                           LineCase{"2\r2\r", 1, 0xC3}, LineCase{"2\r3\r", 1, 0xE3}));

struct IndicatorCase {
  const char* port_answer;
  const char* shown;
  int port;
};
inline std::ostream& operator<<(std::ostream& os, const IndicatorCase& c) {
  return os << "answer " << c.port_answer;
}


class PortIndicator : public ::testing::TestWithParam<IndicatorCase> {};

TEST_P(PortIndicator, BlackOnRedInColumns72To76) {
  const IndicatorCase c = GetParam();
  ProgramRig rig;
  rig.keys.type(c.port_answer).type("\r");
  EXPECT_FALSE(rig.run());  // the script ends in the baud dialog
  const Screen& s = rig.last_wait();
  EXPECT_EQ(s.text(2, 72, 76), c.shown);
  EXPECT_TRUE(colours_are(s, 2, 72, 76, attr(0, 4)));
  EXPECT_EQ(s.at(71, 2).attr, attr(7, 7));
  EXPECT_EQ(s.at(77, 2).attr, attr(7, 7));
  EXPECT_EQ(rig.serial.opens, std::vector<int>{c.port});
}

INSTANTIATE_TEST_SUITE_P(Answers, PortIndicator,
                         ::testing::Values(IndicatorCase{"1", "COM 1", 0}, IndicatorCase{"2", "COM 2", 1},
                                           IndicatorCase{"0", "COM 2", 1}, IndicatorCase{"99", "COM 2", 1},
                                           IndicatorCase{"-1", "COM 2", 1}));

TEST(StartUpDialogs, PortDialogThenBaudDialogOverIt) {
  ProgramRig rig;
  rig.keys.type("1\r");
  EXPECT_FALSE(rig.run());
  const Screen& port = rig.waits.front();
  EXPECT_EQ(port.text(15, 26, 52), "Select serial port 1 or 2 :");
  EXPECT_TRUE(colours_are(port, 15, 26, 52, attr(11, 1)));
  EXPECT_EQ(port.text(14, 25, 55), "\xDA" + std::string(29, '\xC4') + "\xBF");
  EXPECT_EQ(port.wherex(), 53);
  EXPECT_EQ(port.wherey(), 15);

  const Screen& baud = rig.last_wait();
  const struct {
    int x, y;
    const char* text;
  } lines[] = {{30, 11, " Set baud rate value "}, {35, 13, "0 = 1200"}, {35, 14, "1 = 2400"},
               {35, 15, "2 = 4800"},              {35, 16, "3 = 9600"}, {28, 18, "Please select the chioe: "}};
  for (const auto& l : lines) {
    const int end = l.x + static_cast<int>(std::string(l.text).size()) - 1;
    EXPECT_EQ(baud.text(l.y, l.x, end), l.text);
    EXPECT_TRUE(colours_are(baud, l.y, l.x, end, attr(1, 3))) << l.text;
  }
  EXPECT_EQ(baud.at(23, 9), (Cell{0xDA, attr(1, 3)}));
  EXPECT_EQ(baud.text(15).find("Select serial port"), std::string::npos);
  EXPECT_EQ(baud.wherex(), 53);
  EXPECT_EQ(baud.wherey(), 18);
}

// Enter alone, a choice outside 0 to 3 and text are no answer: the field is cleared, the question
// stays where it was, and the port is initialised only once a choice from 0 to 3 is taken.
TEST(StartUpDialogs, BaudAskedAgainUntilAChoiceFrom0To3) {
  const std::string refused = "1\r\r7\rabc\r-1\r";
  {
    ProgramRig rig;
    rig.keys.type(refused);
    EXPECT_FALSE(rig.run());
    const Screen& s = rig.last_wait();
    EXPECT_EQ(s.text(18, 28, 57), "Please select the chioe:      ");
    EXPECT_EQ(s.wherex(), 53);
    EXPECT_EQ(s.wherey(), 18);
    EXPECT_TRUE(rig.serial.calls.empty());
  }
  ProgramRig rig;
  rig.keys.type(refused + "2\r");
  EXPECT_FALSE(rig.run());
  ASSERT_EQ(rig.serial.calls.size(), 7u);
  EXPECT_EQ(rig.serial.calls.front(), (SerialCall{0, 0xC3, 0}));
}

// A port that will not open: its reason under the dialog, the typed answer wiped, the question again.
TEST(PortOpenFailure, ReasonOnRow18AndTheQuestionAgainAtTheSamePlace) {
  ProgramRig clean;
  EXPECT_FALSE(clean.run());
  ProgramRig rig;
  rig.serial.open_failures = {"/dev/ttyS0: no such device"};
  rig.keys.type("1\r");
  EXPECT_FALSE(rig.run());  // waits for the second port answer
  const Screen& s = rig.last_wait();
  const std::string row18 = s.text(18);
  const auto at = row18.find("/dev/ttyS0: no such device");
  ASSERT_NE(at, std::string::npos) << row18;
  const Attr shown = s.at(static_cast<int>(at) + 1, 18).attr;
  EXPECT_EQ(shown.bg, 1);
  EXPECT_NE(shown.fg, 1);  // readable on the blue
  for (int y = 1; y <= Screen::kRows; ++y) {
    if (y == 18) continue;
    for (int x = 1; x <= Screen::kCols; ++x)
      ASSERT_EQ(s.at(x, y), clean.waits.front().at(x, y)) << x << "," << y;
  }
  EXPECT_EQ(s.wherex(), 53);
  EXPECT_EQ(s.wherey(), 15);
  EXPECT_EQ(s.current(), attr(11, 1));
  EXPECT_EQ(rig.serial.opens, std::vector<int>{0});
  EXPECT_TRUE(rig.serial.calls.empty());
}

TEST(PortOpenFailure, LongReasonKeepsEveryWordAndGoesOnceAPortOpens) {
  const std::string reason =
      "/dev/ttyS0: permission denied (join the dialout group: sudo usermod -aG dialout $USER, then "
      "log in again)";
  {
    ProgramRig rig;
    rig.serial.open_failures = {reason};
    rig.keys.type("1\r");
    EXPECT_FALSE(rig.run());
    const Screen& s = rig.last_wait();
    const std::string shown = s.text(18) + " " + s.text(19);
    for (const char* word : {"/dev/ttyS0:", "permission", "dialout", "$USER,", "again)"})
      EXPECT_NE(shown.find(word), std::string::npos) << word;
  }
  ProgramRig rig;
  rig.serial.open_failures = {reason};
  rig.keys.type("1\r2\r3\r");
  EXPECT_FALSE(rig.run());
  EXPECT_EQ(rig.serial.opens, (std::vector<int>{0, 1}));
  ASSERT_FALSE(rig.serial.calls.empty());
  EXPECT_EQ(rig.serial.calls.front(), (SerialCall{0, 0xE3, 1}));
  // From here on the screen is the one a run without the failure shows.
  ProgramRig clean;
  clean.keys.type("2\r3\r");
  EXPECT_FALSE(clean.run());
  EXPECT_TRUE(same_cells(rig.last_wait(), clean.last_wait()));
  EXPECT_EQ(rig.last_wait().text(2, 72, 76), "COM 2");
}

// Odd device paths through the real serial service: the whole reason is shown, a long path shortened in
// the middle, control characters escaped, and nothing but rows 18 to 20 touched.
TEST(PortOpenFailure, OddPathsShowTheWholeReasonWithThePathShortenedAndEscaped) {
  const std::string permission =
      "permission denied (join the dialout group: sudo usermod -aG dialout $USER, then log in again)";
  std::string long_path = "/dev/okavin-none";  // 263 characters in short components: no such device
  while (long_path.size() < 263) long_path += "/" + std::string(49, 'x');
  long_path.resize(263);
  const std::string huge_path = "/tmp/okavin-" + std::string(100'000, 'y') + "/ttyUSB0";
  const struct {
    const char* name;
    std::string device;
    std::string refusal;  // empty: the real tty transport opens (and refuses) it
    std::string shown;    // what rows 18 to 20 must hold, blanks aside
  } cases[] = {
      {"263 characters", long_path, "",
       long_path.substr(0, 59) + "..." + long_path.substr(long_path.size() - 58) + ": no such device"},
      {"263 characters, longest reason", long_path, permission,
       long_path.substr(0, 59) + "..." + long_path.substr(long_path.size() - 58) + ": " + permission},
      {"100 kB", huge_path, "", huge_path.substr(0, 59) + "..." + huge_path.substr(huge_path.size() - 58) +
                                    ": File name too long"},
      {"a newline", "/dev/tty\nS0", "", "/dev/tty\\nS0: no such device"},
      {"control characters", std::string("/dev/\x1b[2Jtty\tA\x7f\x01"), "",
       "/dev/\\x1b[2Jtty\\tA\\x7f\\x01: no such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    PortOptions options;
    options.com1 = c.device;
    auto real = device_factory(clock);
    auto bios = make_bios_serial(options, clock,
                                 [&](const std::string& device, std::string& error) -> std::unique_ptr<Transport> {
                                   if (c.refusal.empty()) return real(device, error);
                                   error = device + ": " + c.refusal;
                                   return nullptr;
                                 });
    ProgramRig clean;
    EXPECT_FALSE(clean.run());
    ProgramRig rig(bios.get());
    rig.keys.type("1\r");
    EXPECT_FALSE(rig.run());
    const Screen& s = rig.last_wait();
    std::string rows;
    for (int y = 18; y <= 20; ++y) rows += s.text(y, 2, 79);  // inside the frame
    auto no_blanks = [](std::string t) {
      t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
      return t;
    };
    EXPECT_EQ(no_blanks(rows), no_blanks(c.shown)) << rows;
    for (int y = 1; y <= Screen::kRows; ++y) {
      if (y >= 18 && y <= 20) continue;
      for (int x = 1; x <= Screen::kCols; ++x)
        ASSERT_EQ(s.at(x, y), clean.waits.front().at(x, y)) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace okavin::testing
