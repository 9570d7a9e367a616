#pragma once
// The cell model on a real terminal, written with the terminal's own strings from terminfo, and the
// terminal's bytes as PC key codes: its set-up and restore in terminal.cpp, the renderer in
// terminal_cells.cpp (what each cell looks like in terminal_look.hpp), the key input in
// terminal_keys.cpp.
// Draws only what changed since the last flush, with the cheapest cursor moves and only the colour
// changes needed; redraws everything after a resize; shows a message instead of the screen while the
// terminal is smaller than 80x24, and drops the keys pressed meanwhile with a bell (all but Ctrl+C).
#include <termios.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <string>

#include "console/key_decoder.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/terminal_look.hpp"

namespace okavin {

class Terminal final : public KeySource {
 public:
  // Throws std::runtime_error when standard input or output is not a terminal, or the terminal type
  // is unknown.
  explicit Terminal(Screen& screen);
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Brings the terminal up to date with the cell model (call before every wait) and sounds the bells
  // rung since the last flush.
  void flush();
  std::optional<std::uint16_t> next_key(bool wait) override;

  // Forgets what the terminal shows, so that the next flush draws every cell.
  void invalidate();

 private:
  // Reads what the terminal has (waiting up to timeout_ms, -1 for ever); false when a signal came.
  bool read_input(int timeout_ms, bool may_draw);
  bool check_resize();
  void draw_cells();
  // The look of the blanks with the background most of them have (not drawn: there are none).
  Look commonest_blank(int rows) const;
  // The cheapest way from where the cursor is to (x, y) (1-based), put in out_.
  void move_to(int x, int y);
  void set_pen(const Look& look);
  void reset_pen();
  void draw_too_small();
  void put(const std::string& cap) { out_ += cap; }
  // A parameterised string with its parameters in (row and column from 0, as terminfo counts).
  static std::string with(const std::string& cap, int p1, int p2 = 0);
  void write_out();
  // The end of the pipe through which SIGWINCH wakes the key wait.
  static int wake_fd();

  Screen& screen_;
  termios saved_{};
  int guard_slot_ = -1;
  TermCaps caps_;
  Looks looks_;
  int lines_ = 0, cols_ = 0;
  std::string out_;  // what the flush sends, in one write

  // what the terminal shows
  bool size_known_ = false;
  bool too_small_ = false;
  bool shadow_valid_ = false;
  bool message_shown_ = false;
  Look shadow_[Screen::kRows][Screen::kCols];
  std::uint64_t drawn_generation_ = 0;
  Pen pen_;
  int at_x_ = 0, at_y_ = 0;  // where the terminal's cursor is; 0: not known (after the last column)
  int cursor_x_ = 0, cursor_y_ = 0;  // the model's cursor, as last drawn
  int cursor_visible_ = -1;
  int bells_heard_ = 0;
  bool key_dropped_ = false;  // a key came while the terminal was too small: a bell is owed

  // keys
  KeyDecoder decoder_;
  std::vector<std::uint16_t> decoded_;
  std::deque<std::uint16_t> keys_;
  std::int64_t last_byte_ms_ = 0;  // when the bytes of an unfinished sequence last came
};

}  // namespace okavin
