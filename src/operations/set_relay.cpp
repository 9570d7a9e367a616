#include <cstdint>

#include "console/screens.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

void set_relay(Platform& io, const LineSettings& line, Report& report) {
  const int port_index = line.port_index;

  dialog_box(io.screen(), " SET RELAY ACTIVE ", 32);
  io.gotoxy(25, 12);
  io.cprintf("Control number: ");
  const std::int16_t address = wrap16(io.scanf_x());
  // Only off and on have a relay frame.
  io.gotoxy(25, 14);
  io.cprintf("Status (0=OFF, 1=ON): ");
  const int wanted = io.scanf_x([](int v) { return v == 0 || v == 1; });

  // The cursor waits on the result row while the frames go out.
  io.gotoxy(25, 19);
  const int relay_code = wanted == 0 ? kRelayOff : kRelayOn;

  // The relay frame once no earlier reply can fall after it, the probe once the node's answer is in.
  io.delay_for_clear_line(port_index, 50);
  io.send_frame(port_index, node_frame(address, relay_code));
  io.delay_for_reply(port_index, 50);
  const int answer = probe(io, port_index, address, report);

  result_line(io.screen(), answer_test(answer) ? " Complet   :" : "Not connect:\a", "Type enter key");
  io.gotoxy(21, 19);
}

}  // namespace okavin
