#pragma once
// Several nodes on one serial line, driven by time alone (no threads inside): the console's bytes are
// put on a modelled wire, frames are recognised where their last byte arrives, and each reply is
// scheduled byte by byte at the wire rate after the node's turnaround.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "nodes/node.hpp"
#include "protocol/frame_parser.hpp"

namespace okavin {

struct BusOptions {
  std::vector<int> nodes;    // addresses 1..255
  Micros turnaround = 2000;  // from a frame's last byte to the start of the reply's first byte
  bool burst = false;        // a reply arrives all at once when its last byte is through (USB adapters)
  bool echo = false;         // every byte heard comes back as it is through, before any reply (an
                             // adapter that keeps its receiver on while it sends)
  bool no_wire = false;      // no wire between the port and the nodes: a frame is heard as soon as
                             // its last byte is read, and a reply is written at once (a simulator
                             // that answers the moment it has read a frame, ahead of any real line)
  int baud = 9600;
  std::size_t log_limit = 0; // 0 keeps every entry; a long-running bus keeps only the newest
  Micros frame_gap = 0;      // a quiet line this long ends a frame in progress; 0: the line's own,
                             // 4 character times and at least 8 ms
};

// One entry of the bus monitor: something heard on the line and what came of it.
struct BusEvent {
  Micros time = 0;                  // when the bus made it out: the arrival of the byte that decided it
  std::vector<std::uint8_t> heard;  // a frame or rejected bytes
  std::vector<std::uint8_t> reply;  // empty when nobody answered
  bool answered = false;
  std::string reason;               // why nobody answered
};

// "   123.456 ms  02 05 21 00 03 25  -> 02 05 21 06 .."  or  ".. (no answer: reason)"
std::string monitor_line(const BusEvent& e, Micros origin);

class Bus {
 public:
  explicit Bus(BusOptions options, Micros start = 0);

  void set_baud(int baud);
  int baud() const { return baud_; }
  // Character time (10 bits at the baud rate), rounded up to whole microseconds.
  Micros char_time() const;

  // The console handed `byte` to its port at `handed_over`.
  void hear(std::uint8_t byte, Micros handed_over);
  // Ends a frame in progress once the line has been quiet long enough.
  void idle(Micros now);
  // True while bytes are held that idle() may still have to report.
  bool mid_frame() const { return !parser_.idle(); }

  std::optional<Micros> next_due() const;
  // Appends the reply (and echo) bytes that have arrived by `now`, at most `max` of them; with
  // `times`, when each arrived.
  void take_due(Micros now, std::vector<std::uint8_t>& out, std::vector<Micros>* times = nullptr,
                std::size_t max = SIZE_MAX);

  Node* node(int address);  // null when no node has that address
  void add_node(int address, Micros now);
  void remove_node(int address);

  const std::deque<BusEvent>& log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Called for every new log entry (the bus monitor).
  void set_monitor(std::function<void(const BusEvent&)> monitor) { monitor_ = std::move(monitor); }
  const BusOptions& options() const { return options_; }

 private:
  using Nanos = std::int64_t;  // the wire is timed in nanoseconds so that 1200..9600 baud stay exact enough
  Nanos ct_ns() const;
  Nanos frame_gap_ns() const;
  void handle(std::vector<ParseEvent>& events, Nanos at);
  void record(BusEvent e);
  void schedule(Nanos at, std::uint8_t byte);

  BusOptions options_;
  int baud_;
  std::map<int, Node> nodes_;
  FrameParser parser_;
  Nanos in_end_ = 0;        // when the last byte heard has fully arrived
  bool heard_any_ = false;
  Nanos out_end_ = 0;       // when the last reply byte scheduled is through
  std::deque<std::pair<Nanos, std::uint8_t>> due_;  // reply and echo bytes by arrival time
  std::deque<BusEvent> log_;
  std::function<void(const BusEvent&)> monitor_;
};

}  // namespace okavin
