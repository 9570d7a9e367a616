// Bad input at every prompt of the console, the whole program on the simulated bus and the virtual
// clock: whatever is typed, nothing crashes, the line hears only well-formed frames, the screen outside
// the input field stays as it was, and the prompt still takes a good answer afterwards.
//
// The oracle is a twin run: the same script with the bad text replaced by what it should amount to
// (the valid answer when it is refused, the plain number when it is taken). Both runs must hear the
// same bytes, open the same device, end the same way and leave the same screen outside the field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/hex.hpp"
#include "app/program.hpp"
#include "console/key_decoder.hpp"
#include "console/keyboard.hpp"
#include "console/line_input.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/bios_serial.hpp"
#include "nodes/demo.hpp"
#include "operations/platform.hpp"
#include "protocol/frame_parser.hpp"
#include "support/sim_line.hpp"

namespace okavin {
namespace {

using Keys = std::vector<std::uint16_t>;

constexpr std::uint16_t kCtrlA = 0x1E01, kCtrlC = 0x2E03, kCtrlG = 0x2207, kF1 = 0x3B00, kUp = 0x4800;

Keys typed(std::string_view text) {
  Keys k;
  for (char c : text) k.push_back(key_for_char(static_cast<unsigned char>(c)));
  return k;
}
Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the program was showing when it waited, and how far the script and the line had got.
struct Wait {
  std::size_t keys_left;
  std::size_t bytes_sent;
  Screen screen;
};

struct Outcome {
  std::optional<int> status;  // empty when the script ran out while the program waited
  std::vector<std::uint8_t> heard;
  std::vector<std::string> opened;
  std::vector<Wait> waits;
  Screen last;

  // The first wait once only `left` keys of the script were still to come.
  const Wait* wait_with(std::size_t left) const {
    for (const auto& w : waits)
      if (w.keys_left == left) return &w;
    return nullptr;
  }
};

Outcome run(const Keys& script) {
  SimLine line(BusOptions{.nodes = demo_nodes()}, 1'000'000);
  auto serial = make_bios_serial(PortOptions{}, line.clock(), line.factory());
  Screen screen;
  // The operator types each answer at its prompt: a whole session typed ahead would not fit in the
  // keyboard buffer while the program works.
  ScriptedKeys keys(line.clock());
  keys.type_ahead(1);
  for (auto k : script) keys.key(k);
  Keyboard keyboard(keys);
  Outcome out;
  Platform io(screen, keyboard, *serial, line.clock(), [&] {
    out.waits.push_back({keys.remaining() + keyboard.waiting(), line.sent().size(), screen});
  });
  try {
    out.status = run_program(io);
  } catch (const ProgramExit& e) {
    out.status = e.status;
  } catch (const ScriptEnded&) {
  }
  for (const auto& b : line.sent()) out.heard.push_back(b.value);
  out.opened = line.opened();
  out.last = screen;
  return out;
}

// Every byte on the line belongs to a frame with a known code, the right length and a good check byte.
void expect_only_good_frames(const std::vector<std::uint8_t>& heard) {
  FrameParser parser;
  std::vector<ParseEvent> events;
  for (auto b : heard) parser.push(b, events);
  parser.flush(events);
  for (const auto& e : events)
    EXPECT_TRUE(e.ok()) << reason_text(*e.reject) << ": " << hex_list(e.bytes);
}

struct Field {
  int x, y, width;
  bool contains(int cx, int cy) const { return cy == y && cx >= x && cx < x + width; }
};

// Cells that differ outside `field`, as "(x,y)" for the failure message; empty when none.
std::string changes_outside(const Screen& before, const Screen& after, const Field& field) {
  std::string out;
  for (int y = 1; y <= Screen::kRows; ++y)
    for (int x = 1; x <= Screen::kCols; ++x)
      if (!field.contains(x, y) && !(before.at(x, y) == after.at(x, y)))
        out += "(" + std::to_string(x) + "," + std::to_string(y) + ")";
  return out;
}

bool same_screen(const Screen& a, const Screen& b) {
  return changes_outside(a, b, Field{0, 0, 0}).empty() && a.wherex() == b.wherex() &&
         a.wherey() == b.wherey();
}

// ---------------------------------------------------------------------------------------------------
// The prompts that read an echoed number line.

struct Prompt {
  std::string name;
  Keys before;          // from the program's start up to this prompt
  int base;             // 10 or 16
  int lo, hi;           // the answers it takes (lo > hi: any)
  std::string valid;    // a good answer
  Keys after;           // the rest of the run, ending with menu key 0
  bool takes(int v) const { return lo > hi || (v >= lo && v <= hi); }
};

const Keys kToMenu = typed("1\r3\r");
const Keys kLeave = typed("\r0");  // Enter after the operation, then Exit

std::vector<Prompt> prompts() {
  std::vector<Prompt> p;
  p.push_back({"Port", {}, 10, 1, 0, "1", typed("3\r0")});
  p.push_back({"Baud", typed("1\r"), 10, 0, 3, "3", typed("0")});
  // One operation's prompts in order, each with the good answers of the ones before and after it.
  auto operation = [&](const std::string& op, char key, std::vector<std::pair<std::string, std::string>> asks,
                       const Keys& tail) {
    for (std::size_t i = 0; i < asks.size(); ++i) {
      Keys before = kToMenu + typed(std::string(1, key));
      for (std::size_t j = 0; j < i; ++j) before = before + typed(asks[j].second + "\r");
      Keys after;
      for (std::size_t j = i + 1; j < asks.size(); ++j) after = after + typed(asks[j].second + "\r");
      int lo = 1, hi = 0;
      if (asks[i].first == "Delay") lo = 0, hi = 9;
      if (asks[i].first == "Status") lo = 0, hi = 1;
      p.push_back({op + asks[i].first, before, 16, lo, hi, asks[i].second, after + tail + kLeave});
    }
  };
  operation("Polling", '1', {{"Address", "1"}}, {});
  operation("Preset", '3', {{"Address", "5"}}, typed("123456"));
  operation("Divider", '4', {{"Address", "6"}}, typed("000100"));
  operation("Reset", '5', {{"Address", "7"}}, {});
  operation("Setup", '6',
            {{"Address", "8"}, {"Count", "1"}, {"Loop", "0"}, {"Debounce", "1"}, {"PowerOn", "0"},
             {"Delay", "5"}},
            {});
  operation("Relay", '7', {{"Address", "9"}, {"Status", "1"}}, {});
  return p;
}

enum class Kind { line, backspace, ctrl_c };

struct BadInput {
  std::string name;
  Keys keys;
  Kind kind = Kind::line;
  // What the text amounts to in each base; empty when it is no number there.
  std::optional<int> decimal, hex;
  bool no_answer = false;  // nothing but blanks or ignored keys: reading simply goes on
};

std::vector<BadInput> bad_inputs() {
  return {
      {"Empty", typed("\r"), Kind::line, {}, {}, true},
      {"Blanks", typed("   \r"), Kind::line, {}, {}, true},
      {"Letters", typed("zq\r"), Kind::line, {}, {}},
      {"HexPrefix", typed("0x1f\r"), Kind::line, {}, 0x1f},
      {"Minus", typed("-1\r"), Kind::line, -1, -1},
      {"MinusAlone", typed("-\r"), Kind::line, {}, {}},
      {"TooBigFor16Bits", typed("99999\r"), Kind::line, 99999 - 131072, 0x9999 - 65536},
      {"HexWraps", typed("0x12345\r"), Kind::line, {}, 0x2345},
      {"ControlKeys", Keys{kCtrlA, 0x0F09, kEsc, kF1, kUp, kCtrlG} + typed("\r"), Kind::line, {}, {}, true},
      {"LongLetters", typed(std::string(200, 'z') + "\r"), Kind::line, {}, {}},
      {"LongZeros", typed(std::string(200, '0') + "\r"), Kind::line, 0, 0},
      {"BackspaceOverPrompt", typed("12\b\b\b\b\b"), Kind::backspace, {}, {}},
      {"CtrlC", Keys{kCtrlC}, Kind::ctrl_c, {}, {}},
  };
}

void PrintTo(const Prompt& p, std::ostream* os) { *os << p.name; }
void PrintTo(const BadInput& b, std::ostream* os) { *os << b.name; }

std::string plain(int value, int base) {
  char text[16];
  if (base == 10) std::snprintf(text, sizeof text, "%d", value);
  else std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(static_cast<std::uint16_t>(value)));
  return text;
}

using Case = std::tuple<Prompt, BadInput>;

class BadInputAtPrompt : public ::testing::TestWithParam<Case> {};

TEST_P(BadInputAtPrompt, RefusedOrTakenAsItsNumberAndNothingElseChanges) {
  const auto& [prompt, bad] = GetParam();
  const std::optional<int> value = prompt.base == 10 ? bad.decimal : bad.hex;
  const bool taken = value && prompt.takes(*value);

  // After the bad keys: the good answer when the prompt is still waiting, then the rest of the run.
  Keys script = prompt.before + bad.keys;
  if (!taken) script = script + typed(prompt.valid + "\r");
  script = script + prompt.after;
  const Keys twin = prompt.before + typed((taken ? plain(*value, prompt.base) : prompt.valid) + "\r") +
                    prompt.after;

  const Outcome got = run(script);
  const Outcome want = run(twin);
  ASSERT_EQ(want.status, std::optional<int>(kExitMenu)) << "the twin run itself did not finish";
  expect_only_good_frames(got.heard);

  const std::size_t at_prompt = script.size() - prompt.before.size();
  const Wait* before = got.wait_with(at_prompt);
  ASSERT_NE(before, nullptr) << "the program never waited at the prompt";
  const Field field{before->screen.wherex(), before->screen.wherey(),
                    std::min(kFieldLength, Screen::kCols - before->screen.wherex())};

  if (bad.kind == Kind::ctrl_c) {
    EXPECT_EQ(got.status, std::optional<int>(kExitWarned));
    // Nothing more went on the line, and the screen is as the prompt left it.
    EXPECT_EQ(got.heard, std::vector<std::uint8_t>(want.heard.begin(), want.heard.begin() + before->bytes_sent));
    EXPECT_TRUE(same_screen(got.last, before->screen));
    return;
  }

  // While the bad text is being typed, nothing outside the field moves; up to its last key.
  for (std::size_t left = at_prompt; left > at_prompt - bad.keys.size(); --left) {
    const Wait* w = got.wait_with(left);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(changes_outside(before->screen, w->screen, field), "") << "keys left " << left;
  }
  // Refused text is taken back whole: the field and the cursor as before.
  if (!taken && !bad.no_answer) {
    const Wait* after = got.wait_with(at_prompt - bad.keys.size());
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(same_screen(after->screen, before->screen))
        << changes_outside(before->screen, after->screen, Field{0, 0, 0});
  }

  // The prompt took the good answer, or the number the text was, and the run went on as its twin.
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.heard, want.heard);
  EXPECT_EQ(got.opened, want.opened);
  // The last wait is the Enter handling after the operation (or the menu for the start-up prompts).
  const Wait& got_end = got.waits.back();
  const Wait& want_end = want.waits.back();
  EXPECT_EQ(changes_outside(want_end.screen, got_end.screen, field), "");
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const auto& p : prompts())
    for (const auto& b : bad_inputs()) cases.emplace_back(p, b);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPrompt, BadInputAtPrompt, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------------------------------
// The six value keys of Preset and Set divider: single keys, none refused, each sent as its code.

struct ValueKeys {
  std::string name;
  Keys keys;
  std::vector<std::uint8_t> codes;  // the six data bytes they make; empty: the program ends (Ctrl+C)
};

std::vector<ValueKeys> value_keys() {
  return {
      {"ControlKeys", Keys{kEnter, kBackspace, kEsc, 0x0F09, kCtrlA, kCtrlG},
       {0x0D, 0x08, 0x1B, 0x09, 0x01, 0x07}},
      {"KeysWithoutCharacter", Keys{kF1, kUp} + typed("ab"), {0x00, 0x3B, 0x00, 0x48, 'a', 'b'}},
      {"MinusAndHexPrefix", typed("-0x1ff"), {'-', '0', 'x', '1', 'f', 'f'}},
      {"Blanks", typed("      "), {' ', ' ', ' ', ' ', ' ', ' '}},
      {"CtrlCAfterTwo", typed("12") + Keys{kCtrlC}, {}},
  };
}

struct ValueOperation {
  std::string name;
  char key;
  std::uint8_t code;
};
void PrintTo(const ValueKeys& v, std::ostream* os) { *os << v.name; }
void PrintTo(const ValueOperation& o, std::ostream* os) { *os << o.name; }

class BadValueKeys : public ::testing::TestWithParam<std::tuple<ValueOperation, ValueKeys>> {};

TEST_P(BadValueKeys, SentAsTypedAndNothingOutsideTheValueMoves) {
  const auto& [op, value] = GetParam();
  const Keys before = kToMenu + typed(std::string(1, op.key)) + typed("1b\r");
  const Keys script = before + value.keys + kLeave;
  const Outcome got = run(script);
  expect_only_good_frames(got.heard);

  const Wait* at_value = got.wait_with(script.size() - before.size());
  ASSERT_NE(at_value, nullptr);
  const Field field{45, 14, 6};

  if (value.codes.empty()) {
    EXPECT_EQ(got.status, std::optional<int>(kExitWarned));
    EXPECT_EQ(got.heard.size(), at_value->bytes_sent) << "a frame went out after Ctrl+C";
    EXPECT_EQ(changes_outside(at_value->screen, got.last, field), "");
    return;
  }
  EXPECT_EQ(got.status, std::optional<int>(kExitMenu));
  // The first wait after the sixth code is the pause before the command frame.
  const Wait* done = got.wait_with(script.size() - before.size() - value.keys.size());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(changes_outside(at_value->screen, done->screen, field), "");

  // The command frame carries the six codes, and its check byte makes the XOR of all twelve zero.
  const std::vector<std::uint8_t> frame(got.heard.begin() + at_value->bytes_sent,
                                        got.heard.begin() + at_value->bytes_sent + 12);
  const std::vector<std::uint8_t> head{0x02, 0x1B, op.code, 0x06};
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4), head) << hex_list(frame);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 4, frame.begin() + 10), value.codes) << hex_list(frame);
  EXPECT_EQ(frame[10], 0x03);
  std::uint8_t x = 0;
  for (auto b : frame) x ^= b;
  EXPECT_EQ(x, 0) << hex_list(frame);
}

INSTANTIATE_TEST_SUITE_P(
    PresetAndDivider, BadValueKeys,
    ::testing::Combine(::testing::Values(ValueOperation{"Preset", '3', 0x22}, ValueOperation{"Divider", '4', 0x24}),
                       ::testing::ValuesIn(value_keys())),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace okavin
