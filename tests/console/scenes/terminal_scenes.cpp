// The console's screens drawn by the real Terminal, scene after scene, for the cell-by-cell test in
// tmux. After each scene's last flush the cell model goes to DIR/scene-N (a line per cell: column,
// row, character, text colour, background, blink), then a key moves on to the next scene.
// usage: terminal_scenes DIR
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "console/screen.hpp"
#include "console/screens.hpp"
#include "console/terminal.hpp"

using namespace okavin;

namespace {

void dump(const Screen& s, const std::string& path) {
  {
    std::ofstream out(path + ".tmp");
    for (int y = 1; y <= Screen::kRows; ++y)
      for (int x = 1; x <= Screen::kCols; ++x) {
        const Cell& c = s.at(x, y);
        out << x << ' ' << y << ' ' << int(c.ch) << ' ' << int(c.attr.fg) << ' ' << int(c.attr.bg) << ' '
            << int(c.attr.blink) << '\n';
      }
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// Polling data's refresh as the terminal sees it: each reading's digits one flush apart, the cursor
// back behind the prompt after every pass.
void polling_passes(Screen& s, Terminal& t) {
  dialog_box(s, " POLLING DATA ", 31);
  for (int i = 0; i < 9; ++i) {
    s.gotoxy(24 + 10 * (i % 3), 12 + 2 * (i / 3));
    s.cprintf("ADDR:%x", i + 1);
  }
  result_line(s, "Complete   :", "Type enter key ");
  for (int pass = 0; pass < 4; ++pass) {
    for (int i = 0; i < 9; ++i) {
      s.textcolor(10);
      s.textbackground(1);
      s.gotoxy(24 + 10 * (i % 3), 13 + 2 * (i / 3));
      char digits[8];
      std::snprintf(digits, sizeof digits, "%06d", pass * 7 + i * 19);
      for (const char* d = digits; *d; ++d) {
        s.putch(*d);
        t.flush();
      }
    }
    s.gotoxy(55, 19);
    t.flush();
  }
}

// Every text colour on every background, blinking or not, with box characters among the letters.
void palette(Screen& s) {
  for (int bg = 0; bg < 8; ++bg)
    for (int fg = 0; fg < 16; ++fg) {
      s.textbackground(bg);
      s.textcolor(fg + (fg % 3 == 0 ? 128 : 0));
      s.gotoxy(1 + 5 * fg, 1 + 3 * bg);
      s.cputs("A\xC4\xDA 1");
      s.gotoxy(1 + 5 * fg, 2 + 3 * bg);
      s.cputs(" \xB3\xD9z ");
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  try {
    Screen s;
    Terminal t(s);
    int scene = 0;
    auto done = [&] {
      t.flush();
      dump(s, dir + "/scene-" + std::to_string(++scene));
      t.next_key(true);
    };
    logo(s);
    draw_box(s, 1, 5, 80, 24, 1, 1);
    menu(s);
    done();
    polling_passes(s, t);
    done();
    palette(s);
    done();
    draw_box(s, 1, 5, 80, 24, 1, 1);
    menu(s);
    done();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "terminal_scenes: %s\n", e.what());
    return 1;
  }
  return 0;
}
