/*
 * Joins two views of a polling run into pass results. ReceiveWatch lets serial calls through and
 * files the received words under the frame they follow, while PollReport keeps the sweep's
 * verdicts as probes arrive. At the end of a pass, refreshed() combines those verdicts, the
 * watch's clean flags and the texts shown, and hands the result to on_pass_. Collecting the flags
 * empties the watch, so it is done once per pass.
 */
#include "service/poll_report.hpp"

#include "link/uart.hpp"

namespace okavin::service {

int ReceiveWatch::bioscom(int function, int byte, int port) {
  const int word = inner_.bioscom(function, byte, port);
  // A frame opens at the first send after a receive or another call: two sends and eleven receives
  // make one frame, addressed by the second send.
  if ((function & 0xFF) == 1) {
    // The second byte of a frame's sends is its address.
    if (sent_in_frame_ == 0) frames_.push_back({});
    if (++sent_in_frame_ == 2) frames_.back().address = byte & 0xFF;
  } else if ((function & 0xFF) == 2) {
    sent_in_frame_ = 0;
    if (!frames_.empty()) frames_.back().receives.push_back(word);
  } else {
    sent_in_frame_ = 0;
  }
  return word;
}

std::array<int, 256> ReceiveWatch::take_readings() {
  std::array<int, 256> clean;
  clean.fill(-1);
  for (const Frame& f : frames_) {
    // Any other number of receives leaves the address at -1. A later complete frame to the same
    // address replaces the earlier result.
    if (f.address < 0 || f.receives.size() != 11) continue;
    bool ok = true;
    for (std::size_t i = 5; i < 11; ++i)
      if (f.receives[i] & (kTimedOut << 8 | kReceiveErrors << 8)) ok = false;
    clean[f.address] = ok ? 1 : 0;
  }
  frames_.clear();
  sent_in_frame_ = 0;
  return clean;
}

void PollReport::probed(int, std::span<const int> words, ProbeSent) {
  if (swept_ < sweep_.size()) sweep_[swept_++] = {answer_test(status_xor(words)), probe_disturbance(words)};
}

void PollReport::refreshed(int nd1, const std::array<okavin::NodeReading, 9>& shown) {
  const auto clean = watch_.take_readings();
  PassResult pass;
  pass.start = nd1 & 0xFF;
  pass.time = std::chrono::system_clock::now();
  pass.seconds = std::chrono::duration<double>(pass.time - last_).count();
  for (int k = 0; k < 9; ++k) {
    NodeReading n;
    // Addresses wrap at eight bits: start 0xFE with k = 3 gives 0x01.
    n.address = (nd1 + k) & 0xFF;
    n.time = pass.time;
    // Taken by place, not by address: entry k has to be the probe of start + k.
    const Verdict& v = sweep_[k];
    n.judged = v.why == Disturbance::none;
    n.why = v.why;
    if (!n.judged) {
      n.reason = describe(v.why);
    } else {
      n.answered = v.passed;
      if (!v.passed) n.reason = "no answer to the sweep";
      else if (clean[n.address] == 1) n.reading = shown[k].shown;
      else {
        // Both 0 and -1 end here, so a reading that never came as eleven receives counts as
        // unclean too.
        n.unclean = true;
        n.reason = "the reading did not come in clean (a time-out or a line error)";
      }
    }
    pass.nodes.push_back(std::move(n));
  }
  on_pass_(pass);
  // The next pass is timed from here: the time the turn spent elsewhere is not this pass's.
  last_ = std::chrono::system_clock::now();
}

}  // namespace okavin::service
