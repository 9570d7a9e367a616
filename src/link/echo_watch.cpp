#include "link/echo_watch.hpp"

#include <algorithm>

#include "protocol/frame.hpp"
namespace okavin {

// The length byte tells where a frame ends.
bool EchoWatch::frame_complete() const {
  return frame_.size() > kLengthAt && okavin::frame_complete(frame_.size(), frame_[kLengthAt]);
}

void EchoWatch::lose_track() {
  unmatched_.clear();
  lost_ = true;
  midway_ = false;
}

void EchoWatch::sent(std::uint8_t byte, bool starts_frame, Micros handed, double ct) {
  ct_ = ct;
  wire_ = std::max(double(handed), wire_) + ct;
  const bool first = starts_frame || frame_complete() || frame_.empty();
  if (first) {
    before_ = std::move(frame_);
    frame_.clear();
    lost_ = false;
    again_.clear();  // the copies must both come before the next frame begins
  }
  frame_.push_back(byte);
  if (lost_) return;  // the rest of a frame whose echo went astray proves nothing
  // A line that gives nothing back holds no more than the port would.
  if (unmatched_.size() >= kPendingBytes) {
    lose_track();
    return;
  }
  Sent s;
  s.value = byte;
  s.gone = wire_;
  s.handed = handed;
  s.first = first;
  if (frame_complete()) {
    s.last = true;
    s.repeats = frame_ == before_;
    s.frame = frame_;
  }
  unmatched_.push_back(std::move(s));
}

bool EchoWatch::arrived(const RxByte& b, Micros latest, bool exact) {
  if (!echoed_.empty()) return false;
  if (!again_.empty()) {
    if (b.value == again_[again_at_] && !b.errors) {
      if (++again_at_ < again_.size()) return false;
      echoed_ = std::move(again_);
      return true;
    }
    const bool began = again_at_ > 0;
    again_.clear();
    if (began) {  // part of a copy, then something else
      lose_track();
      return false;
    }
  }
  if (lost_) return false;
  // A byte there before the next one was even handed over is nobody's echo; nor is one that came
  // well before its byte can have left the wire (the tolerance is the echo matching's).
  if (unmatched_.empty()) {
    lose_track();
    return false;
  }
  Sent s = std::move(unmatched_.front());
  const double from = s.gone - (exact ? ct_ / 10 : ct_ / 2);
  unmatched_.pop_front();
  if (double(latest) < from || b.value != s.value || b.errors) {
    lose_track();
    return false;
  }
  if (s.first) first_came_ = latest;
  midway_ = !s.last;
  if (!s.last || s.repeats) return false;
  // A byte read by the moment the last one was handed over came before it: a stamped one must have
  // come strictly before.
  const bool before_last_handed = exact ? first_came_ < s.handed : first_came_ <= s.handed;
  if (!before_last_handed) {
    // An echo late, or a reply: a second copy will tell, so long as it comes before the next frame
    // begins. Where the next frame has begun already (a held-up device handed the first copy over
    // only then), what comes after is the answer to that frame: a frame sent twice is acknowledged
    // twice.
    const bool next_began = std::any_of(unmatched_.begin(), unmatched_.end(), [](const Sent& later) {
      return later.first;
    });
    if (!next_began) {
      again_ = std::move(s.frame);
      again_at_ = 0;
    }
    return false;
  }
  echoed_ = std::move(s.frame);
  return true;
}

}  // namespace okavin
