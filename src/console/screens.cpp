/*
 * Paints fixed screens into the Screen cell model back to front: later writes cover earlier ones,
 * so call order is the layering. Boxes set both colours, and the text after them changes only the
 * foreground, keeping the box's background. result_line repaints just row 19, inside the panel
 * dialog_box draws.
 */
#include "console/screens.hpp"

namespace okavin {
namespace {

constexpr int kVertical = 0xB3;
constexpr int kHorizontal = 0xC4;
constexpr int kTopLeft = 0xDA;
constexpr int kTopRight = 0xBF;
constexpr int kBottomLeft = 0xC0;
constexpr int kBottomRight = 0xD9;

// gotoxy ignores a position off the screen, so the run would then start wherever the cursor stood.
void run(Screen& s, int x, int y, int count, int c) {
  s.gotoxy(x, y);
  for (int i = 0; i < count; ++i) s.putch(c);
}

void text_at(Screen& s, int x, int y, std::string_view text) {
  s.gotoxy(x, y);
  s.cputs(text);
}

}  // namespace

void draw_box(Screen& s, int left, int top, int right, int bottom, int frame_color, int fill_color) {
  s.textcolor(frame_color);
  s.textbackground(fill_color);
  for (int y = top + 1; y <= bottom - 1; ++y) {
    run(s, left + 1, y, right - left - 1, ' ');
    run(s, left, y, 1, kVertical);
    run(s, right, y, 1, kVertical);
  }
  run(s, left + 1, top, right - left - 1, kHorizontal);
  run(s, left + 1, bottom, right - left - 1, kHorizontal);
  // On a one-row box the bottom corners land on the top ones and win.
  run(s, left, top, 1, kTopLeft);
  run(s, right, top, 1, kTopRight);
  run(s, left, bottom, 1, kBottomLeft);
  run(s, right, bottom, 1, kBottomRight);
}

void logo(Screen& s) {
  // The last corner, at (80, 24), wraps the cursor to row 25 without scrolling.
  draw_box(s, 1, 1, 80, 24, 1, 1);
  draw_box(s, 1, 1, 80, 4, 7, 7);
  s.textcolor(11);
  text_at(s, 5, 2, kMakerLine1);
  text_at(s, 5, 3, kMakerLine2);
  s.textcolor(4);
  text_at(s, 27, 3, " OKAVIN DIRECT CONTROL MONITOR V1.0 ");
}

void menu(Screen& s) {
  static constexpr std::string_view kLabels[] = {"Exit",  "Polling data", "Check active",
                                                 "Preset", "Set devider", "Reset node",
                                                 "Setup",  "Control delay"};
  // The shadow goes first; the panel then leaves only its columns 59-60 and row 21 showing.
  draw_box(s, 20, 9, 60, 21, 0, 0);
  draw_box(s, 18, 8, 58, 20, 0, 7);
  s.textcolor(0);
  for (int i = 0; i < 8; ++i) text_at(s, 32, 10 + i, kLabels[i]);
  s.textcolor(4);
  for (int i = 0; i < 8; ++i) {
    s.gotoxy(29, 10 + i);
    s.putch('0' + i);
  }
  s.textcolor(0);
  text_at(s, 33, 8, "[      ]");
  s.textcolor(11);
  text_at(s, 35, 8, "MENU");
  // Frame and fill share one colour, so this one-row box shows as a plain bar between the panel's
  // sides.
  draw_box(s, 19, 19, 57, 19, 1, 1);
  s.textcolor(11);
  text_at(s, 31, 19, "Select choice ?");
}

void dialog_box(Screen& s, std::string_view title, int column) {
  draw_box(s, 20, 9, 60, 21, 0, 0);
  draw_box(s, 18, 8, 58, 20, 4, 7);
  s.textcolor(4);
  text_at(s, column, 8, title);
}

void result_line(Screen& s, std::string_view status, std::string_view prompt) {
  draw_box(s, 19, 19, 57, 19, 1, 1);
  s.textcolor(10);
  text_at(s, 25, 19, status);
  // 138 is 128 + 10, blink plus light green. A status over 15 characters runs into the prompt's
  // column 40.
  s.textcolor(138);
  text_at(s, 40, 19, prompt);
}

}  // namespace okavin
