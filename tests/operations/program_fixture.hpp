#pragma once
// A console program on the cell model with scripted keys and a serial service that records every call.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "base/clock.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/serial_service.hpp"
#include "operations/platform.hpp"
#include "support/forwarding_line.hpp"

namespace okavin::testing {

inline constexpr std::uint16_t kF1 = 0x3B00;
inline constexpr std::uint16_t kAltB = 0x3000;  // no character, scan code 0x30 = '0'
inline constexpr std::uint16_t kCtrlM = 0x320D;
inline constexpr std::uint16_t kEsc = 0x011B;

struct SerialCall {
  int function, byte, port;
  bool operator==(const SerialCall&) const = default;
};

// Records opens and bioscom calls. Without an inner service it answers like an idle line: sends
// report the holding register empty with the byte, receives time out.
class RecordingSerial final : public test::ForwardingLine {
 public:
  explicit RecordingSerial(SerialLine* inner = nullptr) : ForwardingLine(inner), inner_(inner) {}

  std::string open(int port) override {
    opens.push_back(port);
    if (!open_failures.empty()) {
      std::string reason = open_failures.front();
      open_failures.pop_front();
      return reason;
    }
    return ForwardingLine::open(port);
  }
  int bioscom(int function, int byte, int port) override {
    calls.push_back({function, byte, port});
    const int word = ForwardingLine::bioscom(function, byte, port);
    if (inner_) results.push_back(word);
    return word;
  }

  std::deque<std::string> open_failures;  // handed out, one per open, before opens succeed
  std::vector<int> opens;
  std::vector<SerialCall> calls;
  std::vector<int> results;  // the inner service's status words, one per call

 private:
  SerialLine* inner_;
};

// The program over the cell model. Every time it is about to wait for a key, a copy of the screen
// is kept, so a test can look at what the operator saw at each wait.
struct ProgramRig {
  explicit ProgramRig(SerialLine* inner = nullptr) : serial(inner) {}

  // The exit status, or nothing when the key script ran out while the program waited.
  std::optional<int> run() {
    try {
      return run_program(io);
    } catch (const ScriptEnded&) {
      return std::nullopt;
    }
  }
  const Screen& last_wait() const { return waits.back(); }

  VirtualClock clock;
  Screen screen;
  ScriptedKeys keys{clock};
  Keyboard keyboard{keys};
  RecordingSerial serial;
  std::vector<Screen> waits;
  Platform io{screen, keyboard, serial, clock, [this] { waits.push_back(screen); }};
};

inline Attr attr(int fg, int bg, bool blink = false) {
  return Attr{static_cast<std::uint8_t>(fg), static_cast<std::uint8_t>(bg), blink};
}

// Cells x1..x2 of row y all carry `a`.
inline bool colours_are(const Screen& s, int y, int x1, int x2, Attr a) {
  for (int x = x1; x <= x2; ++x)
    if (!(s.at(x, y).attr == a)) return false;
  return true;
}

inline bool same_cells(const Screen& a, const Screen& b) {
  for (int y = 1; y <= Screen::kRows; ++y)
    for (int x = 1; x <= Screen::kCols; ++x)
      if (!(a.at(x, y) == b.at(x, y))) return false;
  return true;
}

}  // namespace okavin::testing
