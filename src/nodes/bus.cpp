#include "nodes/bus.hpp"

#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "link/line_settings.hpp"
#include "protocol/hex.hpp"

namespace okavin {
namespace {

Micros to_micros_up(std::int64_t ns) { return (ns + 999) / 1000; }

}  // namespace

std::string monitor_line(const BusEvent& e, Micros origin) {
  char t[32];
  std::snprintf(t, sizeof t, "%10.3f ms  ", static_cast<double>(e.time - origin) / 1000.0);
  std::string line = t + hex_list(e.heard);
  if (e.answered)
    line += "  -> " + hex_list(e.reply);
  else
    line += "  (no answer: " + e.reason + ")";
  return line;
}

Bus::Bus(BusOptions options, Micros start) : options_(std::move(options)), baud_(options_.baud) {
  if (baud_ <= 0) baud_ = 9600;
  for (int a : options_.nodes) add_node(a, start);
  in_end_ = out_end_ = start * 1000;
}

void Bus::set_baud(int baud) {
  if (baud > 0) baud_ = baud;
}

Bus::Nanos Bus::ct_ns() const { return wire_time(1, baud_, 1'000'000'000, Rounding::nearest); }

Micros Bus::char_time() const { return to_micros_up(ct_ns()); }

// A line quiet for a few character times ends whatever frame was in progress. The floor of 8 ms
// keeps a console that the scheduler stopped for a moment in mid-frame from splitting its frame;
// the pauses between frames are 20 ms or more. A longer gap given lets a loaded machine hold the
// console up longer: whole frames still end by their length, only a frame cut short waits longer.
Bus::Nanos Bus::frame_gap_ns() const {
  if (options_.frame_gap > 0) return options_.frame_gap * 1000;
  return std::max<Nanos>(4 * ct_ns(), 8'000'000);
}

Node* Bus::node(int address) {
  auto it = nodes_.find(address);
  return it == nodes_.end() ? nullptr : &it->second;
}

void Bus::add_node(int address, Micros now) {
  if (address < 1 || address > 255) throw std::invalid_argument("node address outside 1..ff");
  nodes_.try_emplace(address, address, now);
}

void Bus::remove_node(int address) { nodes_.erase(address); }

void Bus::hear(std::uint8_t byte, Micros handed_over) {
  const Nanos at = handed_over * 1000;
  std::vector<ParseEvent> events;
  if (heard_any_ && at - in_end_ > frame_gap_ns()) {
    parser_.flush(events);
    handle(events, in_end_);
    events.clear();
  }
  // A byte handed over while the one before is still on the wire follows it, as out of a UART; with
  // no wire it is there as soon as it is read.
  in_end_ = options_.no_wire ? std::max(at, in_end_) : std::max(at, in_end_) + ct_ns();
  heard_any_ = true;
  // The adapter's receiver takes the byte in the middle of its stop bit.
  if (options_.echo) schedule(options_.no_wire ? in_end_ : in_end_ - ct_ns() / 20, byte);
  parser_.push(byte, events);
  handle(events, in_end_);
}

void Bus::idle(Micros now) {
  if (parser_.idle()) return;
  if (now * 1000 - in_end_ <= frame_gap_ns()) return;
  std::vector<ParseEvent> events;
  parser_.flush(events);
  handle(events, in_end_);
}

void Bus::handle(std::vector<ParseEvent>& events, Nanos at) {
  for (auto& ev : events) {
    BusEvent e;
    e.time = at / 1000;
    e.heard = ev.bytes;
    if (ev.reject) {
      e.reason = reason_text(*ev.reject);
      record(std::move(e));
      continue;
    }
    Node* n = node(ev.address());
    if (!n) {
      char why[32];
      std::snprintf(why, sizeof why, "no node at %02x", ev.address());
      e.reason = why;
      record(std::move(e));
      continue;
    }
    e.reply = n->answer(ev.code(), ev.data(), at / 1000);
    e.answered = !e.reply.empty();
    // One reply after the other: a node does not start while an earlier reply is still going out.
    const Nanos ct = ct_ns();
    const Nanos start = std::max(at + options_.turnaround * 1000, out_end_);
    const auto r = static_cast<Nanos>(e.reply.size());
    // With no wire a reply is written from its start: whole at once, or a byte a character time.
    const Nanos first = options_.no_wire ? 0 : ct;
    for (Nanos i = 0; i < r; ++i)
      schedule(options_.burst ? start + (options_.no_wire ? 0 : r * ct) : start + first + i * ct,
               e.reply[static_cast<std::size_t>(i)]);
    out_end_ = options_.no_wire && options_.burst ? start : start + first + (r - 1) * ct;
    record(std::move(e));
  }
}

// In arrival order; bytes due at the same moment keep the order they were scheduled in. An echo can
// fall before reply bytes already scheduled when the console sends over a reply.
void Bus::schedule(Nanos at, std::uint8_t byte) {
  auto it = due_.end();
  while (it != due_.begin() && std::prev(it)->first > at) --it;
  due_.insert(it, {at, byte});
}

void Bus::record(BusEvent e) {
  log_.push_back(std::move(e));
  if (monitor_) monitor_(log_.back());
  if (options_.log_limit && log_.size() > options_.log_limit) log_.pop_front();
}

std::optional<Micros> Bus::next_due() const {
  if (due_.empty()) return std::nullopt;
  return to_micros_up(due_.front().first);
}

void Bus::take_due(Micros now, std::vector<std::uint8_t>& out, std::vector<Micros>* times,
                   std::size_t max) {
  for (std::size_t n = 0; n < max && !due_.empty() && due_.front().first <= now * 1000; ++n) {
    out.push_back(due_.front().second);
    if (times) times->push_back(to_micros_up(due_.front().first));
    due_.pop_front();
  }
}

}  // namespace okavin
