/*
 * The program's screen, keyboard, serial and timing calls are passed on to the objects that carry
 * them out. Key reads that wait, serial receives and pauses call block() first; a peek at the
 * keyboard or a send does not.
 */
#include "console/platform.hpp"

#include <cstdarg>
#include <utility>

#include "console/line_input.hpp"

namespace okavin {

Platform::Platform(Screen& screen, Keyboard& keyboard, SerialService& serial, Clock& clock,
                   std::function<void()> before_block)
    : screen_(screen),
      keyboard_(keyboard),
      serial_(serial),
      clock_(clock),
      before_block_(std::move(before_block)) {}

int Platform::cprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = screen_.vcprintf(format, args);
  va_end(args);
  return n;
}

int Platform::getch() {
  block();
  return keyboard_.getch();
}

int Platform::bioskey(int cmd) {
  // Command 1 only peeks and returns at once.
  if (cmd != 1) block();
  return keyboard_.bioskey(cmd);
}

int Platform::scanf_d(const std::function<bool(int)>& accept) {
  // Keys come through this object's bioskey, so block() runs before each one is awaited.
  return read_number(screen_, [this] { return bioskey(0); }, 10, accept);
}

int Platform::scanf_x(const std::function<bool(int)>& accept) {
  return read_number(screen_, [this] { return bioskey(0); }, 16, accept);
}

int Platform::bioscom(int function, int byte, int port) {
  if (function == 2) block();
  return serial_.bioscom(function, byte, port);
}

std::vector<int> Platform::send_frame(int port, const std::vector<std::uint8_t>& frame) {
  std::vector<int> words;
  words.reserve(frame.size());
  // One send per byte, in frame order, so the result holds one status word for each byte.
  for (auto b : frame) words.push_back(bioscom(1, b, port));
  return words;
}

void Platform::delay(int ms) {
  // The pause runs from the moment it is asked for (right after the last send returned); drawing the
  // screen happens inside it, not in front of it.
  const Micros until = clock_.now() + static_cast<Micros>(ms) * 1000;
  block();
  // A zero or negative pause still runs block() but does not sleep.
  if (ms > 0) clock_.sleep_until(until);
}

}  // namespace okavin
