#pragma once
// The nodes' side of the line: turns the bytes heard into node frames. A pure byte-fed state machine,
// so it can be driven by a fuzzer or a test without any clock.
//
// A frame is STX addr code len data.. ETX check, with no escaping: the length that the command code
// calls for says where the data ends, so 0x02 and 0x03 inside the data are plain data. A candidate that
// turns out wrong (unknown code, length that does not fit the code, no ETX where it belongs, bad check
// byte) is reported and dropped by its first byte only; what followed is scanned again, so a good frame
// that started inside the bad one is still found.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "protocol/frame.hpp"

namespace okavin {

enum class RejectReason {
  noise,         // bytes outside any frame
  unknown_code,  // command code outside 0x20..0x27
  wrong_length,  // length byte that does not fit the command code
  bad_end,       // no ETX after the data
  bad_check,     // check byte is not the XOR of the bytes before it
  cut_short,     // the line went quiet in the middle of a frame
};

const char* reason_text(RejectReason r);

struct ParseEvent {
  std::vector<std::uint8_t> bytes;     // the whole frame, or the rejected bytes
  std::optional<RejectReason> reject;  // empty for a good frame

  bool ok() const { return !reject; }
  std::uint8_t address() const { return bytes.size() > 1 ? bytes[1] : 0; }
  std::uint8_t code() const { return bytes.size() > 2 ? bytes[2] : 0; }
  // The data bytes of a good frame.
  std::vector<std::uint8_t> data() const;
};

class FrameParser {
 public:
  // Takes one byte; appends the frame it completed, if any, after reports of what was dropped.
  void push(std::uint8_t byte, std::vector<ParseEvent>& out);
  // The line went quiet: a frame in progress is dropped and pending noise reported.
  void flush(std::vector<ParseEvent>& out);
  bool idle() const { return buf_.empty() && noise_.empty(); }

 private:
  struct Held {
    std::uint8_t value;
    std::uint64_t seq;
  };
  void scan(std::vector<ParseEvent>& out);
  void reject(std::size_t n, RejectReason why, std::vector<ParseEvent>& out);
  void drop_front();
  void emit_noise(std::vector<ParseEvent>& out);

  std::deque<Held> buf_;            // starts at a candidate STX once scanned
  std::vector<std::uint8_t> noise_; // skipped bytes not yet reported
  std::uint64_t next_seq_ = 0;
  std::uint64_t reported_to_ = 0;   // bytes with seq below this were part of a report already
};

}  // namespace okavin
