#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "console/keyboard.hpp"
#include "console/screens.hpp"
#include "link/frame.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"

namespace okavin {

namespace {
int node_column(int k) { return 24 + 10 * (k % 3); }
int label_row(int k) { return 12 + 2 * (k / 3); }
// Pause after node k of a refresh pass; none after the last.
int pause_after(int k) { return k == 8 ? 0 : (k == 4 || k == 6) ? 100 : 20; }
// The six cells of each value place, as the pass left them.
std::array<std::string, 9> shown_values(const Screen& s) {
  std::array<std::string, 9> shown;
  for (int k = 0; k < 9; ++k)
    shown[k] = s.text(label_row(k) + 1, node_column(k), node_column(k) + 5);
  return shown;
}
}  // namespace

void polling_data(Platform& io, const LineSettings& line, Report& report) {
  const int COM = line.COM;

  dialog_box(io.screen(), " POLLING DATA ", 31);
  io.gotoxy(30, 10);
  io.cprintf("Node address : ");
  const std::int16_t nd1 = wrap16(io.scanf_x());

  // Labels show the full 16-bit address; only its low byte goes on the wire.
  for (int k = 0; k < 9; ++k) {
    io.gotoxy(node_column(k), label_row(k));
    io.cprintf("ADDR:%x", static_cast<unsigned>(static_cast<std::uint16_t>(nd1 + k)));
  }

  // The sweep, once: every address gets a poll, and 50 ms later a second one whose status words
  // show whether it answered the first. Each poll waits until no earlier reply can fall after it,
  // each probe until the answer it judges is in.
  std::int16_t ndx = nd1;
  const std::int16_t finit = wrap16(nd1 + 10);
  std::array<int, 11> mem{};
  int x = 0;
  io.delay_for_clear_line(COM, 90);
  io.send_frame(COM, node_frame(ndx, kPoll));
  while (ndx != wrap16(finit + 1)) {  // nd1 .. finit, eleven steps even where the numbers wrap
    io.delay_for_reply(COM, 50);
    const int active = probe(io, COM, ndx, report);
    ndx = wrap16(ndx + 1);
    mem[x] = active;
    ++x;
    io.delay_for_clear_line(COM, 50);
    io.send_frame(COM, node_frame(ndx, kPoll));
  }

  Window(io.screen(), 19, 19, 57, 19, 1, 1);

  // The refresh, until an Enter waits. Until some node has passed there is nobody to poll for a
  // failed one, so it makes no exchange.
  std::optional<std::int16_t> ST;
  std::array<NodeReading, 9> read{};
  std::array<int, 5> dropped{};  // for the report: what the five receives brought
  for (;;) {
    io.textcolor(10);
    io.delay(50);
    for (int k = 0; k < 9; ++k) {
      const bool passed = answer_test(mem[k]);
      io.gotoxy(node_column(k), label_row(k) + 1);
      if (passed)
        ST = wrap16(nd1 + k);
      else
        io.cprintf(" ERR! ");

      // Poll the last node that passed and drop the head of what comes back.
      if (ST) {
        io.send_frame(COM, node_frame(*ST, kPoll));
        for (int n = 0; n < 5; ++n) dropped[n] = io.bioscom(2, 0, COM);
      }

      // The next six are the reading, one digit each; whatever came in is shown, unfiltered.
      io.gotoxy(node_column(k), label_row(k) + 1);
      read[k] = {(nd1 + k) & 0xFF, passed, Disturbance::none, dropped};
      if (passed) {
        for (int L = 0; L < 6; ++L) {
          const int status = io.bioscom(2, 0, COM);
          io.cprintf("%x", static_cast<unsigned>(static_cast<std::uint16_t>(status - 0x30)));
          read[k].words[L] = status;
        }
      } else {
        io.cprintf(" ERR! ");
      }
      if (pause_after(k)) io.delay(pause_after(k));
    }

    result_line(io.screen(), "Complete   :", "Type enter key ");
    const std::array<std::string, 9> shown = shown_values(io.screen());
    for (int k = 0; k < 9; ++k) read[k].shown = shown[k];
    report.refreshed(nd1, read);

    // Enter stays in the buffer for the Enter handling; any other key is taken out, or it would
    // stand in front of every later Enter and the refresh could never end.
    const int key = io.bioskey(1);
    if (key == kEnter) break;
    if (key != 0) io.bioskey(0);
  }
}

}  // namespace okavin
