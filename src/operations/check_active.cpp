#include <cstdint>
#include <vector>

#include "console/screens.hpp"
#include "link/frame.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"

namespace okavin {

// Slower on slower lines so a reply is in before the next frame is judged. A baud choice without a
// pause of its own takes the slowest one.
int check_active_pause(int BR) {
  switch (BR) {
    case 3: return 20;
    case 2: return 30;
    case 1: return 40;
    default: return 50;
  }
}

void check_active(Platform& io, const LineSettings& line, Report& report) {
  const int COM = line.COM;

  // The screen of its own: blank the menu box, title on the blue band, list from row 7.
  Window(io.screen(), 1, 8, 80, 21, 1, 1);
  io.textcolor(14);
  io.gotoxy(33, 5);
  io.cprintf("CHECK ACTIVE");
  io.gotoxy(1, 7);
  io.textcolor(10);

  // A first frame to address 1, so that the first step has a reply to judge; no earlier reply may
  // fall after it.
  std::int16_t ndx = 1;
  io.delay_for_clear_line(COM, 50);
  io.send_frame(COM, node_frame(ndx, kCheckActive));

  // Each frame's status words show whether the previous address answered: hence ndx - 1 in the list.
  // The pause before it lasts until that answer is in.
  do {
    const int Z = check_active_pause(line.BR);
    io.delay_for_reply(COM, Z);
    const std::vector<int> words = io.send_frame(COM, node_frame(ndx, kCheckActive));
    const int a = words[0], b = words[1], c = words[2], d = words[3], e = words[4], f = words[5];
    const int active = (a ^ b ^ c ^ d ^ e ^ f) & 0xFFFF;
    if (answer_test(active))
      io.cprintf("  %x  ", static_cast<unsigned>(static_cast<std::uint16_t>(ndx - 1)));
    else
      io.cprintf(" ... ");
    report.step(ndx, answer_test(active), words, {COM, io.frame_began()});
    ndx = wrap16(ndx + 1);
  } while (ndx <= 255);

  // The grey bar with its blinking prompt.
  Window(io.screen(), 1, 24, 80, 24, 7, 7);
  io.textcolor(132);
  io.gotoxy(33, 24);
  io.cprintf("Type enter key ");
}

}  // namespace okavin
