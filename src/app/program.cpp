#include "app/program.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "console/screens.hpp"
#include "link/line_settings.hpp"
#include "operations/operations.hpp"
#include "protocol/frame.hpp"

namespace okavin {
namespace {

// One screen row as it was, so a message or a rejected answer can be taken back without a trace.
class SavedRow {
 public:
  SavedRow(const Screen& s, int y) : y_(y) {
    for (std::size_t x = 0; x < cells_.size(); ++x) cells_[x] = s.at(static_cast<int>(x) + 1, y);
  }
  void restore(Screen& s) const {
    for (std::size_t x = 0; x < cells_.size(); ++x) s.put_cell(static_cast<int>(x) + 1, y_, cells_[x]);
  }

 private:
  int y_;
  std::array<Cell, Screen::kCols> cells_;
};

// The reason a port would not open, under the port dialog, in rows 18 to 20, which the baud dialog or
// the menu covers later. Each row is cut at a word break; a reason that would then need more than the
// three rows is cut at the row's end instead, so the whole of it is shown (the link layer keeps it
// printable and short enough).
std::vector<std::string_view> open_failure_rows(std::string_view reason, bool at_blanks) {
  constexpr std::size_t kWidth = Screen::kCols - 2;  // columns 2 to 79, inside the blue area's frame
  std::vector<std::string_view> rows;
  while (!reason.empty()) {
    std::string_view line = reason.substr(0, kWidth);
    if (at_blanks && reason.size() > kWidth) {
      const std::size_t blank = line.rfind(' ');
      if (blank != std::string_view::npos && blank > 0) line = line.substr(0, blank);
    }
    rows.push_back(line);
    reason.remove_prefix(line.size());
    if (at_blanks)
      while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  }
  return rows;
}

void show_open_failure(Screen& s, std::string_view reason) {
  constexpr std::size_t kRows = 3;
  auto rows = open_failure_rows(reason, true);
  if (rows.size() > kRows) rows = open_failure_rows(reason, false);
  s.textcolor(14);
  s.textbackground(1);
  for (std::size_t i = 0; i < rows.size() && i < kRows; ++i) {
    s.gotoxy(41 - static_cast<int>(rows[i].size()) / 2, 18 + static_cast<int>(i));
    s.cputs(rows[i]);
  }
}

void run_operation(Platform& io, int menu_key, const LineSettings& line, Report& report) {
  switch (menu_key) {
    case '1': polling_data(io, line, report); break;
    case '2': check_active(io, line, report); break;
    case '3': preset(io, line, report); break;
    case '4': set_divider(io, line, report); break;
    case '5': reset_node(io, line, report); break;
    case '6': setup(io, line, report); break;
    case '7': set_relay(io, line, report); break;
    default: break;  // any other key: nothing is done, the Enter handling follows
  }
}

}  // namespace

LineSettings start_line(Platform& io, int port, int baud_choice) {
  const int parameter = parameter_byte(baud_choice);

  // Initialise the port; its status word tells nothing the program uses.
  io.initialise(port, parameter);

  // The start-up frame: check active to node 2, status words unexamined.
  io.send_frame(port, node_frame(2, kCheckActive));

  return LineSettings{port, parameter, baud_choice};
}

int run_program(Platform& io, Report& report) {
  Screen& s = io.screen();

  // The logo screen, over whatever the terminal showed.
  logo(s);

  // Port dialog; a port that cannot be opened is reported and asked for again.
  int port_answer = 0;
  int port = 0;
  {
    draw_box(s, 25, 14, 55, 16, 11, 1);
    io.textcolor(11);
    io.gotoxy(26, 15);
    io.cprintf("Select serial port 1 or 2 :");
    const SavedRow question(s, 15);
    const std::array<SavedRow, 3> message_rows{SavedRow(s, 18), SavedRow(s, 19), SavedRow(s, 20)};
    const int answer_x = s.wherex();
    for (;;) {
      port_answer = io.scanf_d();
      port = port_index(port_answer);
      const std::string failure = io.open_port(port);
      for (const auto& row : message_rows) row.restore(s);
      if (failure.empty()) break;
      show_open_failure(s, failure);
      question.restore(s);
      io.textcolor(11);
      io.textbackground(1);
      io.gotoxy(answer_x, 15);
    }
  }

  // Port indicator in the logo header.
  {
    draw_box(s, 72, 2, 76, 2, 4, 4);
    io.textcolor(0);
    io.gotoxy(72, 2);
    io.cprintf(port == 0 ? "COM 1" : "COM 2");
  }

  // Baud dialog: only a choice of 0 to 3 is taken, anything else is cleared and asked again.
  int baud_choice = 0;
  {
    draw_box(s, 23, 9, 58, 20, 1, 11);
    io.textcolor(1);
    io.gotoxy(30, 11);
    io.cprintf(" Set baud rate value ");
    for (const auto& rate : console_rates()) {
      io.gotoxy(35, 13 + rate.choice);
      io.cprintf("%d = %d", rate.choice, rate.baud);
    }
    io.gotoxy(28, 18);
    io.cprintf("Please select the chioe: ");
    baud_choice = io.scanf_d([](int v) { return v >= 0 && v <= 3; });
  }

  const LineSettings line = start_line(io, port, baud_choice);
  for (;;) {
    // The menu, over a blue work area.
    draw_box(s, 1, 5, 80, 24, 1, 1);
    menu(s);

    const int menu_key = io.getch();
    if (menu_key == '0') {
      io.textcolor(15);
      io.clrscr();
      io.gotoxy(1, 1);
      return kExitMenu;
    }
    run_operation(io, menu_key, line, report);

    // After-operation Enter handling: one stray key earns a warning, a second one ends the program.
    if (io.bioskey(0) == kEnter) continue;
    draw_box(s, 19, 19, 57, 19, 1, 1);
    io.textcolor(15);
    io.gotoxy(21, 19);
    if (io.bioskey(1) != kEnter) io.cprintf("       Type enter key only!\a        ");
    if (io.bioskey(0) == kEnter) continue;
    return kExitWarned;
  }
}

}  // namespace okavin
