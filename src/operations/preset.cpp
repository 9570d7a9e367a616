#include <array>
#include <cstdint>

#include "console/screens.hpp"
#include "operations/operations.hpp"
#include "operations/probe.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

namespace {

// What tells Preset and Set divider apart.
struct ValueDownload {
  const char* title;
  int title_column;
  const char* prompt;
  int prompt_row;
  int code;
};

void download_value(Platform& io, const LineSettings& line, Report& report,
                    const ValueDownload& op) {
  const int port_index = line.port_index;

  dialog_box(io.screen(), op.title, op.title_column);

  // The node's address.
  io.gotoxy(30, op.prompt_row);
  io.cprintf("%s", op.prompt);
  const std::int16_t address = wrap16(io.scanf_x());

  // Six keys, taken as they come and echoed in their places; none ends the value early.
  io.gotoxy(30, 14);
  io.cprintf("Inseart value:");
  std::array<int, kValueLength> keys{};
  int column = 45;
  for (int& key : keys) {
    io.gotoxy(column++, 14);
    key = io.getch();
    io.cprintf("%c", key);
  }

  // The command frame with the six codes as typed, once no earlier reply can fall after it; then the
  // poll frame as the probe, once the node's answer is in.
  io.delay_for_clear_line(port_index, 50);
  io.send_frame(port_index, node_frame(address, op.code, keys));
  io.delay_for_reply(port_index, 50);
  const int answer = probe(io, port_index, address, report);

  result_line(io.screen(), answer_test(answer) ? "Complet    :" : "Not connect:\a", "Type enter key ");
}

}  // namespace

void preset(Platform& io, const LineSettings& line, Report& report) {
  download_value(io, line, report, {" PRESET ACTIVE ", 31, "Preset number: ", 12, kPreset});
}

void set_divider(Platform& io, const LineSettings& line, Report& report) {
  download_value(io, line, report, {" SET DIVIDER ACTIVE ", 29, "Node number  :  ", 11, kDivider});
}

}  // namespace okavin
