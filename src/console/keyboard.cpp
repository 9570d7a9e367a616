#include "console/keyboard.hpp"

#include "console/platform.hpp"

namespace okavin {
namespace {

constexpr std::uint16_t kCtrlC = 0x2E03;

// Every key leaves the source through here, so Ctrl+C ends the program whichever read meets it.
std::optional<std::uint16_t> take(KeySource& source, bool wait) {
  for (;;) {
    auto key = source.next_key(wait);
    if (key && *key == kCtrlC) throw ProgramExit{kExitWarned};
    if (key || !wait) return key;
  }
}

}  // namespace

int Keyboard::bioskey(int cmd) {
  if (cmd == 1) {
    if (buffer_.empty()) {
      auto key = take(source_, false);
      if (!key) return 0;
      buffer_.push_back(*key);
    }
    return buffer_.front();
  }
  if (!buffer_.empty()) {
    const int key = buffer_.front();
    buffer_.pop_front();
    return key;
  }
  return *take(source_, true);
}

int Keyboard::getch() {
  if (pending_scan_) {
    const int scan = *pending_scan_;
    pending_scan_.reset();
    return scan;
  }
  const int key = bioskey(0);
  const int ch = key & 0xFF;
  if (ch == 0) pending_scan_ = (key >> 8) & 0xFF;
  return ch;
}

}  // namespace okavin
