/*
 * Keeps a bounded record of recent line traffic: the frames sent, the bytes heard, the replies cut
 * out of those bytes, and the spans in which the device held bytes back. Sending and hearing
 * append to it, and each byte heard is at once tried as the end of a reply; the queries only read.
 * A full queue passes its oldest entry's time to forget() before dropping that entry. Frames must
 * be added in time order, because they are looked up by binary search.
 */
#include "link/ledger.hpp"

#include <algorithm>

#include "protocol/frame.hpp"

namespace okavin {

using Bytes = std::vector<std::uint8_t>;

std::size_t LedgerFrame::longest_reply() const { return reply_length(code()); }

void Ledger::sent(Micros handed, double wire_end, int word, bool starts_frame) {
  // A frame is complete by its length byte; a byte after an idle line begins one too.
  auto complete = [](const Bytes& b) { return b.size() > kLengthAt && frame_complete(b.size(), b[kLengthAt]); };
  if (starts_frame || frames_.empty() || complete(frames_.back().bytes)) {
    frames_.push_back({handed, handed, wire_end, {}, {}});
    if (frames_.size() > kFramesKept) {
      forget(frames_.front().wire_end);
      frames_.pop_front();
    }
  }
  LedgerFrame& f = frames_.back();
  f.handed_end = handed;
  f.wire_end = wire_end;
  f.bytes.push_back(std::uint8_t(word & 0xFF));
  f.words.push_back(word);
}

void Ledger::arrived(double at, std::uint8_t value) {
  heard_.push_back({at, value, false});
  if (heard_.size() > kHeardKept) {
    forget(heard_.front().at);
    heard_.pop_front();
  }
  find_reply();
}

// A reply ends with its check byte: whether the bytes just heard complete one, of either length, none
// of whose bytes is part of another.
void Ledger::find_reply() {
  // Only the newest bytes are tried, so a reply is found when its last byte arrives.
  for (const std::size_t length : {reply_length(kPoll), reply_length(kCheckActive)}) {
    if (heard_.size() < length) continue;
    const auto first = heard_.end() - static_cast<std::ptrdiff_t>(length);
    std::vector<std::uint8_t> bytes;
    bool free = true;
    for (auto it = first; it != heard_.end(); ++it) {
      bytes.push_back(it->value);
      free = free && !it->in_reply;
    }
    if (!free || !whole_reply(bytes)) continue;
    // Marked bytes can neither join a second reply nor count as stray.
    for (auto it = first; it != heard_.end(); ++it) it->in_reply = true;
    replies_.push_back({first->at, heard_.back().at, std::move(bytes)});
    if (replies_.size() > kFramesKept) {
      forget(replies_.front().last_at);
      replies_.pop_front();
    }
    return;
  }
}

void Ledger::held_back(double came_by, Micros handed) {
  held_back_.push_back({came_by, handed});
  if (held_back_.size() > kFramesKept) {
    forget(double(held_back_.front().handed));
    held_back_.pop_front();
  }
}

std::optional<std::size_t> Ledger::frame_at(Micros sent) const {
  const auto it = std::lower_bound(frames_.begin(), frames_.end(), sent,
                                   [](const LedgerFrame& f, Micros t) { return f.began < t; });
  // A time inside a frame finds the next one: with frames begun at 1000 and 5000, 1200 gives index
  // 1. When the queue is full, a match on the oldest frame is refused, since the right one may
  // have been dropped. The index holds only until sent() drops a frame.
  if (it == frames_.end() || (it == frames_.begin() && frames_.size() == kFramesKept)) return std::nullopt;
  return static_cast<std::size_t>(it - frames_.begin());
}

std::deque<Ledger::Heard>::const_iterator Ledger::heard_from(double from) const {
  // The search starts a second early to allow for stamps slightly out of order, so callers must
  // still test each byte's time.
  constexpr double kStampSlack = 1e6;
  return std::lower_bound(heard_.begin(), heard_.end(), from - kStampSlack,
                          [](const Heard& h, double t) { return h.at < t; });
}

std::vector<HeardReply> Ledger::replies_within(double from, double to) const {
  std::vector<HeardReply> out;
  // A reply belongs to the window its last byte falls in; one ending exactly at `from` is left
  // out.
  for (const HeardReply& r : replies_)
    if (r.last_at > from && r.last_at <= to) out.push_back(r);
  return out;
}

std::size_t Ledger::stray_within(double from, double to) const {
  return static_cast<std::size_t>(std::count_if(heard_from(from), heard_.end(), [&](const Heard& h) {
    return !h.in_reply && h.at > from && h.at <= to;
  }));
}

bool Ledger::last_frame_answered() const {
  if (frames_.empty() || replies_.empty() || heard_.empty()) return false;
  const LedgerFrame& f = frames_.back();
  const HeardReply& r = replies_.back();
  // Any byte heard after the reply makes this false.
  return heard_.back().in_reply && r.last_at == heard_.back().at && r.address() == f.address() &&
         r.code() == f.code() && r.first_at >= double(f.handed_end);
}

bool Ledger::held_over(Micros at, const std::function<bool(const HeardReply&)>& begun_after) const {
  // The bunch handed over at `handed`: the bytes heard at that moment.
  auto only_later_replies = [&](Micros handed) {
    const double h = double(handed);
    const auto bunch = std::count_if(heard_from(h), heard_.end(), [&](const Heard& b) { return b.at == h; });
    std::size_t explained = 0;
    for (const HeardReply& r : replies_)
      if (r.first_at == h && r.last_at == h && begun_after(r)) explained += r.bytes.size();
    // One byte outside those replies is enough to keep the hold counting, and so is an empty
    // bunch.
    return bunch > 0 && explained == static_cast<std::size_t>(bunch);
  };
  return std::any_of(held_back_.begin(), held_back_.end(), [&](const HeldBack& h) {
    // With bytes in by 1000 and handed over at 5000, 3000 is held over, but 1000 and 5000 are not.
    return h.came_by < double(at) && at < h.handed && !only_later_replies(h.handed);
  });
}

}  // namespace okavin
