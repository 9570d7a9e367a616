/*
 * Keys pass from the source through a bounded buffer to the program. Reads empty that buffer
 * before going to the source, which keeps keys in typing order. A stop leaves a read as a
 * ProgramExit exception, while poll() only records it.
 */
#include "console/keyboard.hpp"

#include "base/exit_status.hpp"
#include "base/stop.hpp"

namespace okavin {
namespace {

// A waiting read: Ctrl+C, or a stop raised elsewhere (a signal), ends the program from here.
std::uint16_t wait_for_key(KeySource& source) {
  for (;;) {
    if (const auto status = take_stop()) throw ProgramExit{*status};
    const auto key = source.next_key(true);
    if (key && *key == kCtrlC) throw ProgramExit{kExitWarned};
    if (key) return *key;
  }
}

}  // namespace

int Keyboard::poll() {
  int dropped = 0;
  while (const auto key = source_.next_key(false)) {
    if (*key == kCtrlC) {
      request_stop(kExitWarned);
      // Draining goes on after Ctrl+C; bioskey(1) takes the request and throws once poll()
      // returns.
      continue;
    }
    if (buffer_.size() < kBufferKeys) {
      buffer_.push_back(*key);
    } else {
      ++dropped;
    }
  }
  dropped_ += static_cast<std::uint64_t>(dropped);
  return dropped;
}

int Keyboard::bioskey(int cmd) {
  if (cmd == 1) {
    poll();
    if (const auto status = take_stop()) throw ProgramExit{*status};
    return buffer_.empty() ? 0 : buffer_.front();
  }
  if (!buffer_.empty()) {
    const int key = buffer_.front();
    buffer_.pop_front();
    return key;
  }
  return wait_for_key(source_);
}

int Keyboard::getch() {
  if (pending_scan_) {
    const int scan = *pending_scan_;
    pending_scan_.reset();
    return scan;
  }
  const int key = bioskey(0);
  const int ch = key & 0xFF;
  // F1 is 0x3B00: this call returns 0 and the next one 0x3B, without reading another key.
  if (ch == 0) pending_scan_ = (key >> 8) & 0xFF;
  return ch;
}

}  // namespace okavin
