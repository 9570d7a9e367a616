#include <cstdint>

#include "console/screens.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

namespace {
// One prompt and the hexadecimal number typed after it.
int ask(Platform& io, int x, int y, const char* prompt, const std::function<bool(int)>& accept = {}) {
  io.gotoxy(x, y);
  io.cprintf("%s", prompt);
  return io.scanf_x(accept);
}
}  // namespace

void setup(Platform& io, const LineSettings& line, Report& report) {
  const int port_index = line.port_index;

  dialog_box(io.screen(), " SETUP ACTIVE ", 32);
  const std::int16_t address = wrap16(ask(io, 25, 10, "Setup node address    : "));

  // The four switches and the control delay; only 0 to 9 have a delay code, and the field takes no other.
  const int count = ask(io, 25, 12, "Count (0=Up,1=Down)   : ");
  const int loop = ask(io, 25, 13, "Loop (0=Auto,1=Reset) : ");
  const int debounce = ask(io, 25, 14, "DE-Bounce (0=Off,1=On): ");
  io.gotoxy(25, 15);
  io.cprintf("PowerOn (0=Continue,");
  const int power_on = ask(io, 34, 16, "1=Reset)     : ");
  const int delay = ask(io, 25, 17, "Control delay(0-9)    : ", [](int v) { return v >= 0 && v <= kLongestControlDelay; });

  // Any non-zero switch sets its bit; the delay takes the high four bits.
  const int config = (count ? 0x01 : 0) | (loop ? 0x02 : 0) | (debounce ? 0x04 : 0) |
                     (power_on ? 0x08 : 0) | delay * 16;

  // The setup frame goes out as soon as the delay is typed, unless a reply to an earlier frame could
  // still come in; the probe 50 ms after it, once the node's answer is in.
  io.delay_for_clear_line(port_index, 0);
  io.send_frame(port_index, node_frame(address, kSetup, {config}));
  io.delay_for_reply(port_index, 50);
  const int answer = probe(io, port_index, address, report);

  result_line(io.screen(), answer_test(answer) ? "Complet    :" : "Not connect:\a", "Type enter key");
}

}  // namespace okavin
