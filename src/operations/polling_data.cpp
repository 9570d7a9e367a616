#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "console/keyboard.hpp"
#include "console/screens.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

namespace {
constexpr std::size_t kShown = kPollShown;
constexpr std::size_t kSwept = kPollSwept;
int node_column(std::size_t node) { return 24 + 10 * static_cast<int>(node % 3); }
int label_row(std::size_t node) { return 12 + 2 * static_cast<int>(node / 3); }
// Pause after a node of a refresh pass; none after the last.
int pause_after(std::size_t node) { return node == 8 ? 0 : (node == 4 || node == 6) ? 100 : 20; }
// The six cells of each value place, as the pass left them.
std::array<std::string, kShown> shown_values(const Screen& s) {
  std::array<std::string, kShown> shown;
  for (std::size_t node = 0; node < kShown; ++node)
    shown[node] = s.text(label_row(node) + 1, node_column(node), node_column(node) + 5);
  return shown;
}
}  // namespace

void polling_data(Platform& io, const LineSettings& line, Report& report) {
  const int port_index = line.port_index;

  dialog_box(io.screen(), " POLLING DATA ", 31);
  io.gotoxy(30, 10);
  io.cprintf("Node address : ");
  const std::int16_t start = wrap16(io.scanf_x());

  // Labels show the full 16-bit address; only its low byte goes on the wire.
  for (std::size_t node = 0; node < kShown; ++node) {
    io.gotoxy(node_column(node), label_row(node));
    io.cprintf("ADDR:%x", static_cast<unsigned>(static_cast<std::uint16_t>(start + static_cast<int>(node))));
  }

  // The sweep, once: every address gets a poll, and 50 ms later a second one whose status words
  // show whether it answered the first. Each poll waits until no earlier reply can fall after it,
  // each probe until the answer it judges is in.
  std::int16_t address = start;
  const std::int16_t last_swept = wrap16(start + 10);
  std::array<int, kSwept> answer_values{};  // the answer test's XOR for each address swept
  std::size_t swept = 0;
  io.delay_for_clear_line(port_index, 90);
  io.send_frame(port_index, node_frame(address, kPoll));
  while (address != wrap16(last_swept + 1)) {  // start .. last_swept, eleven steps where numbers wrap
    io.delay_for_reply(port_index, 50);
    const int answer = probe(io, port_index, address, report);
    address = wrap16(address + 1);
    answer_values[swept] = answer;
    ++swept;
    io.delay_for_clear_line(port_index, 50);
    io.send_frame(port_index, node_frame(address, kPoll));
  }

  draw_box(io.screen(), 19, 19, 57, 19, 1, 1);

  // The refresh, until an Enter waits. Until some node has passed there is nobody to poll for a
  // failed one, so it makes no exchange.
  std::optional<std::int16_t> polled;  // the last node that passed: polled for every node after it
  std::array<NodeReading, kShown> read{};
  std::array<int, 5> dropped{};  // for the report: what the five receives brought
  for (;;) {
    io.textcolor(10);
    io.delay(50);
    for (std::size_t node = 0; node < kShown; ++node) {
      const int node_address = start + static_cast<int>(node);
      const bool passed = answer_test(answer_values[node]);
      io.gotoxy(node_column(node), label_row(node) + 1);
      if (passed)
        polled = wrap16(node_address);
      else
        io.cprintf(" ERR! ");

      // Poll the last node that passed and drop the head of what comes back.
      if (polled) {
        io.send_frame(port_index, node_frame(*polled, kPoll));
        for (int& word : dropped) word = io.receive(port_index);
      }

      // The next six are the reading, one digit each; whatever came in is shown, unfiltered.
      io.gotoxy(node_column(node), label_row(node) + 1);
      read[node] = {node_address & 0xFF, passed, Reason::none, dropped, {}, {}};
      if (passed) {
        for (int& word : read[node].words) {
          word = io.receive(port_index);
          io.cprintf("%x", static_cast<unsigned>(static_cast<std::uint16_t>(word - 0x30)));
        }
      } else {
        io.cprintf(" ERR! ");
      }
      if (pause_after(node)) io.delay(pause_after(node));
    }

    result_line(io.screen(), "Complete   :", "Type enter key ");
    const std::array<std::string, kShown> shown = shown_values(io.screen());
    for (std::size_t node = 0; node < kShown; ++node) read[node].shown = shown[node];
    report.refreshed(start, read);

    // Enter stays in the buffer for the Enter handling; any other key is taken out, or it would
    // stand in front of every later Enter and the refresh could never end.
    const int key = io.bioskey(1);
    if (key == kEnter) break;
    if (key != 0) io.bioskey(0);
  }
}

}  // namespace okavin
