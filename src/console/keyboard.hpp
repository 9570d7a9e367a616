#pragma once
// The PC keyboard service over a source of 16-bit key codes (scan code << 8 | character).
#include <cstdint>
#include <deque>
#include <optional>

namespace okavin {

inline constexpr std::uint16_t kEnter = 0x1C0D;

// Where key codes come from: the terminal, or a script in tests.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // With wait, blocks until a key comes; without, returns at once (nullopt when none is there).
  virtual std::optional<std::uint16_t> next_key(bool wait) = 0;
};

class Keyboard {
 public:
  explicit Keyboard(KeySource& source) : source_(source) {}
  // 0: wait for a key, remove it, return its code. 1: the waiting key's code without removing it,
  // 0 when none waits.
  int bioskey(int cmd);
  // One character without echo; a key without a character gives 0 and, at the next call, its scan
  // code. The scan code is held apart from the key buffer, as the PC's getch held it.
  int getch();

 private:
  KeySource& source_;
  std::deque<std::uint16_t> buffer_;
  std::optional<int> pending_scan_;
};

}  // namespace okavin
