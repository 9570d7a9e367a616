#pragma once
// One node operation on the simulated bus: scripted keys, the cell screen, the real emulated UART over
// the simulated line on the virtual clock, and a record of every serial call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/bios_serial.hpp"
#include "link/line_settings.hpp"
#include "operations/platform.hpp"
#include "operations/report.hpp"
#include "protocol/frame.hpp"
#include "support/sim_line.hpp"
#include "program_fixture.hpp"

namespace okavin::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes poll_frame(int address) { return node_frame(address, kPoll); }

// A frame as it went out: its bytes, when its first byte was handed over and when its last was.
struct WireFrame {
  Bytes bytes;
  Micros first = 0;
  Micros last = 0;
};

struct OpRig {
  using Operation = void (*)(Platform&, const LineSettings&, Report&);

  explicit OpRig(std::vector<int> nodes, int baud = 9600)
      : OpRig(BusOptions{.nodes = std::move(nodes), .baud = baud}, PortOptions{}) {}
  OpRig(BusOptions bus, PortOptions ports)
      : line(std::move(bus), 1'000'000), port_options(std::move(ports)) {
    settings.port_index = 0;
    settings.baud_choice = baud_choice(line.bus().baud());
    settings.parameter_byte = parameter_byte(settings.baud_choice);
    // What start-up leaves behind: the port open and initialised.
    bios->open(settings.port_index);
    bios->bioscom(0, settings.parameter_byte, settings.port_index);
  }

  // Runs `op` from now; the frames, calls and waits recorded from here on belong to it.
  void run(Operation op, Report& report = no_report()) {
    line.clear_sent();
    serial.calls.clear();
    serial.results.clear();
    started = line.clock().now();
    op(io, settings, report);
  }

  // The bytes sent, cut into frames.
  std::vector<WireFrame> frames() const {
    std::vector<WireFrame> out;
    for (const auto& f : line.sent_frames()) out.push_back({f.bytes, f.time, f.last});
    return out;
  }
  std::vector<Bytes> frame_bytes() const {
    std::vector<Bytes> out;
    for (const auto& f : frames()) out.push_back(f.bytes);
    return out;
  }
  // The pause in front of each frame: from the operation's start, then from the previous frame's
  // last byte.
  std::vector<Micros> pauses() const {
    std::vector<Micros> out;
    Micros prev = started;
    for (const auto& f : frames()) {
      out.push_back(f.first - prev);
      prev = f.last;
    }
    return out;
  }
  int calls_of(int function) const {
    int n = 0;
    for (const auto& c : serial.calls) n += c.function == function;
    return n;
  }

  SimLine line;
  LineSettings settings;
  PortOptions port_options;
  std::unique_ptr<SerialLine> bios = make_bios_serial(port_options, line.clock(), line.factory());
  RecordingSerial serial{bios.get()};
  Screen screen;
  ScriptedKeys keys{line.clock()};
  Keyboard keyboard{keys};
  std::function<void()> on_wait;  // a test's hook at every wait of the operation
  Platform io{screen, keyboard, serial, line.clock(), [this] {
                if (on_wait) on_wait();
              }};
  Micros started = 0;
};

// Checks the result line of row 19 cell by cell: the blue bar, the status in light green at 25, the
// blinking prompt at 40.
inline void expect_result_line(const Screen& s, const std::string& status, const std::string& prompt) {
  const Attr bar = attr(1, 1);
  EXPECT_EQ(s.at(19, 19).ch, 0xC0);
  EXPECT_EQ(s.at(57, 19).ch, 0xD9);
  for (int x = 19; x <= 57; ++x) {
    const bool in_status = x >= 25 && x < 25 + static_cast<int>(status.size());
    const bool in_prompt = x >= 40 && x < 40 + static_cast<int>(prompt.size());
    const Attr want = in_status ? attr(10, 1) : in_prompt ? attr(10, 1, true) : bar;
    EXPECT_EQ(s.at(x, 19).attr, want) << "column " << x;
    if (x > 19 && x < 57 && !in_status && !in_prompt) {
      EXPECT_EQ(s.at(x, 19).ch, 0xC4) << "column " << x;
    }
  }
  EXPECT_EQ(s.text(19, 25, 24 + static_cast<int>(status.size())), status);
  EXPECT_EQ(s.text(19, 40, 39 + static_cast<int>(prompt.size())), prompt);
}

}  // namespace okavin::testing
