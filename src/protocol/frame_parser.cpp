/*
 * Collects bytes in a buffer and rescans it after each one, reporting good frames, rejected
 * candidates and noise in the order they are settled. Each byte carries a sequence number, and
 * reported_to_ marks how far reports have reached, so that a byte rescanned after a rejection does
 * not turn up again as noise. Flush has to be called when the line goes quiet, since an unfinished
 * frame otherwise waits for more bytes.
 */
#include "protocol/frame_parser.hpp"

namespace okavin {

const char* reason_text(RejectReason r) {
  switch (r) {
    case RejectReason::noise: return "not a frame";
    case RejectReason::unknown_code: return "unknown command code";
    case RejectReason::wrong_length: return "length does not fit the command";
    case RejectReason::bad_end: return "no end byte";
    case RejectReason::bad_check: return "bad check byte";
    case RejectReason::cut_short: return "frame cut short";
  }
  return "?";
}

// Skips STX, address, code and length in front, and ETX and check byte behind; the size test keeps
// those offsets inside the buffer.
std::vector<std::uint8_t> ParseEvent::data() const {
  if (reject || bytes.size() < kFrameOverhead) return {};
  return std::vector<std::uint8_t>(bytes.begin() + 4, bytes.end() - 2);
}

void FrameParser::push(std::uint8_t byte, std::vector<ParseEvent>& out) {
  buf_.push_back({byte, next_seq_++});
  scan(out);
}

void FrameParser::flush(std::vector<ParseEvent>& out) {
  if (!buf_.empty()) {
    // A frame in progress: everything held is reported together with the noise before it.
    emit_noise(out);
    std::vector<std::uint8_t> bytes;
    for (const auto& h : buf_) bytes.push_back(h.value);
    reported_to_ = buf_.back().seq + 1;
    buf_.clear();
    out.push_back({std::move(bytes), RejectReason::cut_short});
  }
  emit_noise(out);
}

// After 02 05 99 is rejected for its code, 05 and 99 are dropped here silently, because that
// report already held them.
void FrameParser::drop_front() {
  const Held h = buf_.front();
  buf_.pop_front();
  if (h.seq >= reported_to_) noise_.push_back(h.value);
}

void FrameParser::emit_noise(std::vector<ParseEvent>& out) {
  if (noise_.empty()) return;
  out.push_back({std::move(noise_), RejectReason::noise});
  // A moved-from vector has no guaranteed content, so it is cleared before it collects again.
  noise_.clear();
}

void FrameParser::reject(std::size_t n, RejectReason why, std::vector<ParseEvent>& out) {
  emit_noise(out);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(buf_[i].value);
  // Moves forward only: a short candidate inside a longer rejected one may end before bytes that
  // are already reported.
  if (buf_[n - 1].seq + 1 > reported_to_) reported_to_ = buf_[n - 1].seq + 1;
  // Only the first byte goes: a good frame may have begun inside the rejected bytes.
  buf_.pop_front();
  out.push_back({std::move(bytes), why});
}

// Each return waits for the next push, while each rejection loops at once, because the bytes left
// may already hold a whole frame. In 02 02 01 21 00 03 21 the first three bytes are rejected, 01
// being no command code, and the frame starting at the second 02 is still found.
void FrameParser::scan(std::vector<ParseEvent>& out) {
  for (;;) {
    while (!buf_.empty() && buf_.front().value != kStx) drop_front();
    if (buf_.empty()) return;
    emit_noise(out);  // a run of noise ends where a frame may begin
    if (buf_.size() < 3) return;
    const int n = data_length(buf_[2].value);
    if (n < 0) {
      reject(3, RejectReason::unknown_code, out);
      continue;
    }
    if (buf_.size() <= kLengthAt) return;
    // Checked before waiting for the rest, so a wrong length byte cannot make the parser hold out
    // for up to 255 data bytes.
    if (buf_[kLengthAt].value != n) {
      reject(kLengthAt + 1, RejectReason::wrong_length, out);
      continue;
    }
    const std::size_t need = frame_length(buf_[kLengthAt].value);
    if (buf_.size() < need) return;
    if (buf_[need - 2].value != kEtx) {
      reject(need, RejectReason::bad_end, out);
      continue;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < need; ++i) bytes.push_back(buf_[i].value);
    if (check_byte(std::span(bytes).first(need - 1)) != bytes.back()) {
      reject(need, RejectReason::bad_check, out);
      continue;
    }
    emit_noise(out);
    if (buf_[need - 1].seq + 1 > reported_to_) reported_to_ = buf_[need - 1].seq + 1;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(need));
    out.push_back({std::move(bytes), std::nullopt});
  }
}

}  // namespace okavin
