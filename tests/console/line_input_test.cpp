/*
 * Checks how a typed number is read, in two layers. parse_number turns a finished text into a
 * 16-bit value or into nothing; read_number takes key codes from a callback, echoes them on a
 * Screen and starts over until a text parses and its value is accepted. In the fixture, type()
 * queues the codes and read() hands them out one by one. The field begins wherever the cursor
 * stands, so a test that reads twice in the same place moves the cursor back first.
 */
#include "console/line_input.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "console/key_decoder.hpp"

namespace okavin {
namespace {

constexpr std::uint16_t kF1 = 0x3B00, kLeft = 0x4B00;

TEST(ParseNumber, AcceptsWhatScanfWouldAndWrapsTo16Bits) {
  struct Case {
    const char* text;
    int base;
    std::optional<int> value;
  };
  // Values keep their low 16 bits, read as signed: 32768 - 65536 is -32768, and 99999 - 131072 is
  // -31073. The 0x prefix counts only in base 16 and only directly after the sign, so 00x5 is no
  // number.
  const Case cases[] = {
      {"0", 10, 0},         {"123", 10, 123},       {"-1", 10, -1},        {"+42", 10, 42},
      {"  7", 10, 7},       {"7  ", 10, 7},         {"\t-3", 10, -3},      {"32767", 10, 32767},
      {"32768", 10, -32768}, {"65535", 10, -1},     {"99999", 10, -31073}, {"-99999", 10, 31073},
      {"000000000000000000012", 10, 12},
      {"ff", 16, 255},      {"ffff", 16, -1},       {"1F", 16, 31},         {"0x1f", 16, 31},      {"0X1F", 16, 31},
      {"-0x10", 16, -16},   {"+a", 16, 10},         {"0x12345", 16, 0x2345}, {"7fff", 16, 32767},
      {"0", 16, 0},         {"00x5", 16, std::nullopt},
      // not numbers
      {"", 10, std::nullopt},    {"   ", 10, std::nullopt}, {"-", 10, std::nullopt},
      {"12a", 10, std::nullopt}, {"1 2", 10, std::nullopt}, {"a", 10, std::nullopt},
      {"0x10", 10, std::nullopt}, {"--1", 10, std::nullopt}, {"- 1", 10, std::nullopt},
      {"0x", 16, std::nullopt},  {"g", 16, std::nullopt},   {"1g", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_number(c.text, c.base);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << '"' << c.text << "\" base " << c.base;
      EXPECT_EQ(*got, *c.value) << '"' << c.text << "\" base " << c.base;
    } else {
      // The message is built only when the check fails, and then got does hold a value to print.
      EXPECT_FALSE(got.has_value()) << '"' << c.text << "\" base " << c.base << " gave " << *got;
    }
  }
}

// A screen with a prompt, and keys that run out loudly so a reader that never returns fails the test.
struct LineInputTest : ::testing::Test {
  Screen screen;
  std::deque<int> keys;

  void SetUp() override {
    screen.textbackground(1);
    screen.textcolor(11);
    screen.gotoxy(26, 15);
    screen.cputs("Select serial port 1 or 2 :");  // cursor now at (53, 15)
    // The answer gets another colour than the prompt, so the tests can tell in which one the echo
    // was drawn.
    screen.textcolor(14);
  }
  void type(std::string_view text) {
    // The cast keeps a byte above 0x7F from turning negative where char is signed.
    for (char c : text) keys.push_back(key_for_char(static_cast<unsigned char>(c)));
  }
  int read(int base, const std::function<bool(int)>& accept = {}) {
    return read_number(
        screen,
        [this] {
          if (keys.empty()) throw std::runtime_error("reader wants more keys");
          const int k = keys.front();
          keys.pop_front();
          return k;
        },
        base, accept);
  }
};

TEST_F(LineInputTest, EchoesDigitsAtTheCursorInTheCurrentColours) {
  type("123\r");
  EXPECT_EQ(read(10), 123);
  EXPECT_EQ(screen.text(15, 53, 56), "123 ");
  for (int x = 53; x <= 55; ++x) EXPECT_EQ(screen.at(x, 15).attr, (Attr{14, 1, false}));
  EXPECT_EQ(screen.wherex(), 56);
  EXPECT_EQ(screen.wherey(), 15);
}

TEST_F(LineInputTest, BackspaceTakesBackTheLastCharacterButNeverThePrompt) {
  type("12\b3\r");
  EXPECT_EQ(read(10), 13);
  EXPECT_EQ(screen.text(15, 53, 55), "13 ");

  screen.gotoxy(53, 15);
  // Backspaces on an empty field do nothing, and the second one after the 9 stops at the prompt as
  // well. The 8 then covers the 1 of the earlier 13, whose 3 is still on the screen.
  type("\b\b\b9\b\b8\r");
  EXPECT_EQ(read(10), 8);
  EXPECT_EQ(screen.text(15, 26, 54), "Select serial port 1 or 2 :83");
}

TEST_F(LineInputTest, EnterAloneOrAfterBlanksIsNoAnswer) {
  // The two blanks are echoed and stay in the field after Enter, so the 5 lands in column 55.
  type("\r  \r");
  type("5\r");
  EXPECT_EQ(read(10), 5);
  EXPECT_EQ(screen.text(15, 53, 56), "  5 ");
  EXPECT_TRUE(keys.empty());
}

TEST_F(LineInputTest, TextThatIsNotANumberIsWipedAndReadAgainInThePlace) {
  const Screen before = screen;
  type("1a\r");
  keys.push_back(-1);  // marks the moment the wiped field waits again
  type("7\r");
  int value = 0;
  bool checked = false;
  value = read_number(
      screen,
      [&] {
        const int k = keys.front();
        keys.pop_front();
        // The marker is not passed on: the reader gets the key behind it, after the whole screen,
        // colours included, has been compared with the copy.
        if (k != -1) return k;
        for (int y = 1; y <= 25; ++y)
          for (int x = 1; x <= 80; ++x) EXPECT_EQ(screen.at(x, y), before.at(x, y)) << x << "," << y;
        EXPECT_EQ(screen.wherex(), 53);
        EXPECT_EQ(screen.wherey(), 15);
        checked = true;
        const int next = keys.front();
        keys.pop_front();
        return next;
      },
      10);
  EXPECT_TRUE(checked);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(screen.text(15, 53, 55), "7  ");
}

TEST_F(LineInputTest, ARefusedValueIsReadAgainLikeANonNumber) {
  // 4 and -1 both parse but lie outside 0 to 3, so each is wiped and the 2 starts again in column
  // 53.
  type("4\r-1\r2\r");
  EXPECT_EQ(read(10, [](int v) { return v >= 0 && v <= 3; }), 2);
  EXPECT_EQ(screen.text(15, 53, 55), "2  ");
}

TEST_F(LineInputTest, HexWithPrefixAndSixteenBitWrap) {
  type("0x1F\r");
  EXPECT_EQ(read(16), 31);
  screen.gotoxy(53, 15);
  type("12345\r");
  EXPECT_EQ(read(16), 0x2345);
  screen.gotoxy(53, 15);
  type("99999\r");
  EXPECT_EQ(read(10), -31073);
}

TEST_F(LineInputTest, KeysWithoutACharacterAndControlCodesAreIgnoredAndTheFieldIsCapped) {
  keys.push_back(kF1);
  keys.push_back(kLeft);
  keys.push_back(0x011B);  // Esc
  keys.push_back(0x0F09);  // Tab
  // The five digits past the cap are neither echoed nor counted.
  type(std::string(kFieldLength + 5, '1'));
  type("\r");
  const int value = read(10);
  EXPECT_EQ(screen.text(15, 53, 53 + kFieldLength), std::string(kFieldLength, '1') + ' ');
  // So many ones may not fit in 16 bits, so the expected value comes from parse_number with its
  // wrap.
  EXPECT_EQ(value, *parse_number(std::string(kFieldLength, '1'), 10));
  EXPECT_EQ(screen.wherey(), 15);
}

TEST_F(LineInputTest, AFieldNearTheRightEdgeNeverWraps) {
  // Six columns are left, 75 to 80. Five digits fill 75 to 79 and the cursor rests in column 80; a
  // sixth would push it onto the next row, so 6 to 9 are dropped.
  screen.gotoxy(75, 15);
  type("123456789\r");
  EXPECT_EQ(read(10), 12345);
  EXPECT_EQ(screen.text(15, 75, 80), "12345 ");
  EXPECT_EQ(screen.at(1, 16).ch, ' ');
}

}  // namespace
}  // namespace okavin
