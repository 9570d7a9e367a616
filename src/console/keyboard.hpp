#pragma once
// The PC keyboard service over a source of 16-bit key codes (scan code << 8 | character).
//
// Like the PC's keyboard buffer it holds at most fifteen keys while the program works (an operation
// running, the Polling data refresh): poll(), called between serial calls and in long waits, moves
// what was typed into the buffer and drops a key that does not fit, so that a paste cannot queue
// minutes of work. At a prompt the program waits for keys and takes them as they come, however many
// were typed ahead. Ctrl+C is never buffered: it ends the program from whichever read meets it.
#include <cstdint>
#include <deque>
#include <optional>

namespace okavin {

inline constexpr std::uint16_t kEnter = 0x1C0D;
inline constexpr std::uint16_t kCtrlC = 0x2E03;

// Where key codes come from: the terminal, or a script in tests.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // With wait, blocks until a key comes; without, returns at once (nullopt when none is there). A
  // waiting read may also return nullopt early, when a signal came: the caller looks for a stop.
  virtual std::optional<std::uint16_t> next_key(bool wait) = 0;
};

class Keyboard {
 public:
  static constexpr std::size_t kBufferKeys = 15;

  explicit Keyboard(KeySource& source) : source_(source) {}
  // 0: wait for a key, remove it, return its code. 1: the waiting key's code without removing it,
  // 0 when none waits.
  int bioskey(int cmd);
  // One character without echo; a key without a character gives 0 and, at the next call, its scan
  // code. The scan code is held apart from the key buffer, as the PC's getch held it.
  int getch();
  // Takes every key typed by now into the buffer without waiting; a Ctrl+C among them raises a stop
  // request. Returns how many keys found the buffer full and were dropped.
  int poll();
  // Keys in the buffer, taken from the source but not yet by the program.
  std::size_t waiting() const { return buffer_.size(); }
  // Keys dropped so far because the buffer was full (the console rings a bell for each).
  std::uint64_t dropped() const { return dropped_; }

 private:
  KeySource& source_;
  std::deque<std::uint16_t> buffer_;
  std::optional<int> pending_scan_;
  std::uint64_t dropped_ = 0;
};

}  // namespace okavin
