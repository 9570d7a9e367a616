#include <cstdint>
#include <vector>

#include "console/screens.hpp"

#include "link/line_settings.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

// Slower on slower lines so a reply is in before the next frame is judged. A baud choice without a
// pause of its own takes the slowest one.
int check_active_pause(int baud_choice) { return console_rate_of_choice(baud_choice).check_active_pause_ms; }

void check_active(Platform& io, const LineSettings& line, Report& report) {
  const int port_index = line.port_index;

  // The screen of its own: blank the menu box, title on the blue band, list from row 7.
  draw_box(io.screen(), 1, 8, 80, 21, 1, 1);
  io.textcolor(14);
  io.gotoxy(33, 5);
  io.cprintf("CHECK ACTIVE");
  io.gotoxy(1, 7);
  io.textcolor(10);

  // A first frame to address 1, so that the first step has a reply to judge; no earlier reply may
  // fall after it.
  std::int16_t address = 1;
  io.delay_for_clear_line(port_index, 50);
  io.send_frame(port_index, node_frame(address, kCheckActive));

  // Each frame's status words show whether the previous address answered: hence address - 1 in the
  // list. The pause before it lasts until that answer is in.
  do {
    io.delay_for_reply(port_index, check_active_pause(line.baud_choice));
    const std::vector<int> words = io.send_frame(port_index, node_frame(address, kCheckActive));
    const bool answered = answer_test(status_xor(words));
    if (answered)
      io.cprintf("  %x  ", static_cast<unsigned>(static_cast<std::uint16_t>(address - 1)));
    else
      io.cprintf(" ... ");
    report.step(address, answered, words, io.probe_sent(port_index));
    address = wrap16(address + 1);
  } while (address <= 255);

  // The grey bar with its blinking prompt.
  draw_box(io.screen(), 1, 24, 80, 24, 7, 7);
  io.textcolor(132);
  io.gotoxy(33, 24);
  io.cprintf("Type enter key ");
}

}  // namespace okavin
