#include "operations/judge.hpp"

#include <algorithm>
#include <limits>

#include "protocol/answer_test.hpp"

namespace okavin {

Judgement judge(const Ledger& ledger, Micros probe_at) {
  Judgement j;
  const auto p_index = ledger.frame_at(probe_at);
  if (!p_index) {
    j.forgotten = true;
    return j;
  }
  if (*p_index == 0) return j;
  const auto& frames = ledger.frames();
  const LedgerFrame& f = frames[*p_index - 1];
  if (!ledger.whole_since(double(f.began))) {
    j.forgotten = true;
    return j;
  }
  const LedgerFrame& p = frames[*p_index];
  const double after_p =
      *p_index + 1 < frames.size() ? double(frames[*p_index + 1].began) : std::numeric_limits<double>::max();
  const double from = double(f.began), at_p = double(p.began), ever = std::numeric_limits<double>::max();
  j.address = f.address();
  j.answered = answer_test(status_xor(p.words));

  auto names_a = [&](const HeardReply& r) { return r.address() == f.address(); };
  auto own_reply = [&](const HeardReply& r) {
    return names_a(r) && r.code() == f.code() && r.first_at >= double(f.handed_end);
  };
  const auto before_p = ledger.replies_within(from, at_p);
  const auto after = ledger.replies_within(at_p, ever);
  const auto later = ledger.replies_within(from, ever);
  const bool own_in_time = std::any_of(before_p.begin(), before_p.end(), own_reply);
  // P's own reply, told from F's: it cannot have begun before P was handed over whole. Where P is F's
  // frame again (a node polled twice), the two replies read the same: the one after F's own came in
  // whole is P's, as long as no more came up to the frame after P than the two frames asked for.
  const bool p_repeats_f = p.address() == f.address() && p.code() == f.code();
  const auto up_to_next = ledger.replies_within(from, after_p);
  const bool one_reply_each = own_in_time && std::count_if(up_to_next.begin(), up_to_next.end(), own_reply) == 2;
  auto p_own = [&](const HeardReply& r) {
    return r.address() == p.address() && r.code() == p.code() && (!p_repeats_f || one_reply_each);
  };

  auto rule = [&]() -> Reason {
    if (const Reason r = probe_disturbance(p.words); r != Reason::none) return r;                  // 1
    if (ledger.held_over(p.began, p_own)) return Reason::held_back;                               // 2
    if (j.answered && own_in_time) return Reason::none;                                           // 3
    if (j.answered && std::any_of(after.begin(), after.end(), names_a)) return Reason::late_answer;  // 4
    if (j.answered) return ledger.stray_within(from, at_p) > 0 ? Reason::stray_bytes : Reason::another_answer;
    if (std::any_of(later.begin(), later.end(), names_a)) return Reason::late_answer;             // 5
    if (ledger.stray_within(from, after_p) > 0) return Reason::stray_bytes;                       // 6
    return Reason::none;
  };
  j.reason = rule();
  j.stray_bytes = ledger.stray_within(from, after_p) > 0;
  return j;
}

}  // namespace okavin
