#pragma once
// Which of Polling data's sweep verdicts the commands, the service and the --log file can vouch for:
// the judge's (operations/judge.hpp) on each of the last eleven probes. The sweep is the last eleven
// probes before a refresh pass: the passes send none, and the console's other operations probe before
// or after a Polling data, never within it.
#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>

#include "link/line_view.hpp"
#include "operations/report.hpp"
#include "protocol/reasons.hpp"

namespace okavin {

class SweepJudgement {
 public:
  explicit SweepJudgement(LineView& line) : line_(line) {}

  // A new run of the operation: its sweep begins again.
  void restart() { probes_.clear(); }
  // Every probe, in order: of the last eleven, the k-th judged the node shown in place k.
  void probed(int address, ProbeSent sent);
  std::size_t swept() const { return probes_.size(); }
  int address(std::size_t k) const { return probes_[k].address; }
  // Why the verdict on the node in place k does not stand, or none.
  Reason not_judged(std::size_t k) const;
  // The nodes of a pass with not_judged as judged here.
  std::array<NodeReading, kPollShown> judged(const std::array<NodeReading, kPollShown>& nodes) const;

 private:
  struct Probe {
    int address = 0;
    ProbeSent sent;
    // The reason last read while the ledger held the whole exchange: a refresh pass after pass goes on
    // for hours, and the ledger lets its oldest frames and bytes go long before that.
    mutable std::optional<Reason> last_judged;
  };
  LineView& line_;
  std::deque<Probe> probes_;
};

}  // namespace okavin
