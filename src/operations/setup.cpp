#include <cstdint>

#include "console/screens.hpp"
#include "link/frame.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"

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
  const int COM = line.COM;

  dialog_box(io.screen(), " SETUP ACTIVE ", 32);
  const std::int16_t nd6 = wrap16(ask(io, 25, 10, "Setup node address    : "));

  // The four switches and the control delay; only 0 to 9 have a delay code.
  int C = ask(io, 25, 12, "Count (0=Up,1=Down)   : ");
  int L = ask(io, 25, 13, "Loop (0=Auto,1=Reset) : ");
  int D = ask(io, 25, 14, "DE-Bounce (0=Off,1=On): ");
  io.gotoxy(25, 15);
  io.cprintf("PowerOn (0=Continue,");
  int P = ask(io, 34, 16, "1=Reset)     : ");
  int R = ask(io, 25, 17, "Control delay(0-9)    : ", [](int v) { return v >= 0 && v <= 9; });

  // Any non-zero switch sets its bit; the delay takes the high four bits.
  C = C ? 0x01 : 0;
  L = L ? 0x02 : 0;
  D = D ? 0x04 : 0;
  P = P ? 0x08 : 0;
  R = R * 16;
  const int SETUP = C | L | D | P | R;

  // The setup frame goes out as soon as the delay is typed, unless a reply to an earlier frame could
  // still come in; the probe 50 ms after it, once the node's answer is in.
  io.delay_for_clear_line(COM, 0);
  io.send_frame(COM, node_frame(nd6, kSetup, {SETUP}));
  io.delay_for_reply(COM, 50);
  const int h = probe(io, COM, nd6, report);

  result_line(io.screen(), answer_test(h) ? "Complet    :" : "Not connect:\a", "Type enter key");
}

}  // namespace okavin
