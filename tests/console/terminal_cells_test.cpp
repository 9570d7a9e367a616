// The renderer cell by cell, through a real terminal: terminal_scenes draws the console's screens
// with the Terminal in a tmux pane, and every cell tmux holds (its glyph, colours, bold and blink, as
// capture-pane -e tells them) must be what the cell model says, after the first drawing and after
// each redraw of only what changed. In 16 colours, in 8 (bright text as bold) and, without a UTF-8
// locale, in the terminal's line-drawing set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/cp437.hpp"
#include "console/screen.hpp"
#include "e2e/tmux_session.hpp"
#include "support/realtime.hpp"

namespace okavin {
namespace {

using e2e::TmuxSession;

struct Shown {
  char32_t glyph = U' ';
  int fg = -1, bg = -1;  // ANSI colour numbers, -1 the terminal's default
  bool bold = false, blink = false;
};

// The VT100 line-drawing characters as tmux reports them (between SO and SI) and what they stand for.
char32_t line_drawing(char c) {
  switch (c) {
    case 'x': return U'\u2502';
    case 'q': return U'\u2500';
    case 'l': return U'\u250c';
    case 'k': return U'\u2510';
    case 'm': return U'\u2514';
    case 'j': return U'\u2518';
    default: return static_cast<char32_t>(c);
  }
}

void apply_sgr(const std::string& params, Shown& pen) {
  std::vector<int> p;
  std::stringstream in(params);
  for (std::string item; std::getline(in, item, ';');) p.push_back(item.empty() ? 0 : std::atoi(item.c_str()));
  if (p.empty()) p.push_back(0);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const int v = p[i];
    if (v == 0) pen = Shown{};
    else if (v == 1) pen.bold = true;
    else if (v == 22) pen.bold = false;
    else if (v == 5) pen.blink = true;
    else if (v == 25) pen.blink = false;
    else if (v >= 30 && v <= 37) pen.fg = v - 30;
    else if (v >= 90 && v <= 97) pen.fg = v - 90 + 8;
    else if (v == 39) pen.fg = -1;
    else if (v >= 40 && v <= 47) pen.bg = v - 40;
    else if (v >= 100 && v <= 107) pen.bg = v - 100 + 8;
    else if (v == 49) pen.bg = -1;
    else if ((v == 38 || v == 48) && i + 2 < p.size() && p[i + 1] == 5) {
      (v == 38 ? pen.fg : pen.bg) = p[i + 2];
      i += 2;
    }
  }
}

// The pane's cells from capture-pane -e -N: SGR sequences, SO/SI around line drawing, UTF-8 text.
std::vector<std::vector<Shown>> parse_pane(const std::string& pane) {
  std::vector<std::vector<Shown>> rows(1);
  Shown pen;
  bool drawing = false;
  for (std::size_t i = 0; i < pane.size();) {
    const auto c = static_cast<unsigned char>(pane[i]);
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x1B && i + 1 < pane.size() && pane[i + 1] == '[') {
      const std::size_t end = pane.find_first_of("m", i + 2);
      apply_sgr(pane.substr(i + 2, end - i - 2), pen);
      i = end + 1;
    } else if (c == 0x0E || c == 0x0F) {
      drawing = c == 0x0E;
      ++i;
    } else {
      char32_t u = c;
      int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if (more) u = c & (0x3F >> more);
      for (++i; more-- > 0 && i < pane.size(); ++i) u = (u << 6) | (static_cast<unsigned char>(pane[i]) & 0x3F);
      Shown cell = pen;
      cell.glyph = drawing ? line_drawing(static_cast<char>(u)) : u;
      rows.back().push_back(cell);
    }
  }
  return rows;
}

struct Mode {
  const char* name;
  const char* env;  // TERM and LANG of the pane's program
  bool sixteen;     // 16 colours; else 8, bright text as bold
};

void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.env; }

class TerminalCells : public okavin::test::RealTime<TerminalCells, ::testing::TestWithParam<Mode>> {};

// What the model's cell must look like: the DOS colours in CGA order onto the ANSI ones.
Shown expected(int ch, int fg, int bg, bool blink, bool sixteen) {
  constexpr int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  Shown want;
  want.bg = kAnsi[bg & 7];
  const bool unseen = (fg & 15) == (bg & 7);  // text on its own colour shows as a blank
  want.glyph = unseen ? U' ' : cp437_to_unicode(static_cast<std::uint8_t>(ch));
  if (want.glyph == U' ') return want;
  want.fg = sixteen ? kAnsi[fg & 7] + (fg & 8) : kAnsi[fg & 7];
  want.bold = !sixteen && (fg & 8);
  want.blink = blink;
  return want;
}

// A folder of the test's own, gone on every way out of it.
struct ScratchDir {
  explicit ScratchDir(const std::string& name) : path(::testing::TempDir() + name + std::to_string(::getpid())) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

TEST_P(TerminalCells, EveryCellOfEveryScreenIsTheModelsAfterEachRedraw) {
  if (!e2e::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const Mode mode = GetParam();
  const ScratchDir dir(std::string("okavin-cells-") + mode.name);
  TmuxSession session(std::string("env ") + mode.env + " " TERMINAL_SCENES_BIN " " + dir.path, "okavin-cells");
  for (int scene = 1; scene <= 4; ++scene) {
    const std::string model_path = dir.path + "/scene-" + std::to_string(scene);
    ASSERT_TRUE(e2e::eventually([&] { return !e2e::read_file(model_path).empty(); }))
        << "scene " << scene << " was not drawn: " << session.capture();
    const auto pane = parse_pane(session.capture_with_attributes());
    std::ifstream model(model_path);
    int cells = 0, mismatches = 0;
    for (int x, y, ch, fg, bg, blink; model >> x >> y >> ch >> fg >> bg >> blink; ++cells) {
      const Shown want = expected(ch, fg, bg, blink != 0, mode.sixteen);
      // tmux leaves out a row's cells after the last one written to: erased, so blanks, in a
      // background it does not tell (the same erase with a cell after it shows its background).
      const bool erased = y <= static_cast<int>(pane.size()) && x > static_cast<int>(pane[y - 1].size());
      const Shown got = erased ? Shown{U' ', -1, want.bg} : y <= static_cast<int>(pane.size()) ? pane[y - 1][x - 1] : Shown{U'?'};
      const bool same = got.glyph == want.glyph && got.bg == want.bg &&
                        (want.glyph == U' ' || (got.fg == want.fg && got.bold == want.bold && got.blink == want.blink));
      if (!same && ++mismatches <= 5)
        ADD_FAILURE() << "scene " << scene << " cell (" << x << ", " << y << "): shows U+" << std::hex
                      << static_cast<int>(got.glyph) << std::dec << " fg " << got.fg << " bg " << got.bg
                      << (got.bold ? " bold" : "") << (got.blink ? " blink" : "") << ", the model U+" << std::hex
                      << static_cast<int>(want.glyph) << std::dec << " fg " << want.fg << " bg " << want.bg
                      << (want.bold ? " bold" : "") << (want.blink ? " blink" : "");
    }
    EXPECT_EQ(cells, Screen::kCols * Screen::kRows) << "scene " << scene;
    EXPECT_EQ(mismatches, 0) << "scene " << scene;
    session.keys("Enter");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalCells,
    ::testing::Values(Mode{"xterm256", "TERM=xterm-256color LANG=C.UTF-8", true},
                      Mode{"screen", "TERM=screen LANG=C.UTF-8", false},
                      Mode{"xterm_line_drawing", "TERM=xterm LANG=C", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace okavin
