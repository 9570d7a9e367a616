#include <cstdint>

#include "console/screens.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

void reset_node(Platform& io, const LineSettings& line, Report& report) {
  const int port_index = line.port_index;

  dialog_box(io.screen(), " RESET ACTIVE ", 32);
  io.gotoxy(29, 13);
  io.cprintf("Reset node number: ");
  const std::int16_t address = wrap16(io.scanf_x());

  // A poll first, then the port initialised afresh with the start-up settings, then the reset, once
  // the poll's reply is over.
  io.send_frame(port_index, node_frame(address, kPoll));
  io.delay_for_clear_line(port_index, 50);
  io.initialise(port_index, line.parameter_byte);
  io.send_frame(port_index, node_frame(address, kReset));

  // The node gets 100 ms to come back before the probe, longer while its answer is coming in.
  io.delay_for_reply(port_index, 100);
  const int answer = probe(io, port_index, address, report);

  result_line(io.screen(), answer_test(answer) ? "Complet    :" : "Not connect:\a", "Type enter key");
}

}  // namespace okavin
