#pragma once
// Which of Polling data's sweep verdicts the commands, the service and the --log file can vouch
// for. The operation judges each node by its own probe; a verdict also does not stand when the
// device handed over only later what had come in before the probe, or when the probe before it had
// bytes run into it (their rest came in this node's window). The sweep is the last eleven probes
// before a refresh pass: the passes send none, and the console's other operations probe before or
// after a Polling data, never within it.
#include <array>
#include <cstddef>
#include <deque>
#include <span>

#include "link/serial_service.hpp"
#include "operations/report.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {

class SweepJudgement {
 public:
  explicit SweepJudgement(const SerialService& serial) : serial_(serial) {}

  // A new run of the operation: its sweep begins again.
  void restart() { probes_.clear(); }
  // Every probe, in order: of the last eleven, the k-th judged the node shown in place k.
  void probed(int address, std::span<const int> words, ProbeSent sent);
  std::size_t swept() const { return probes_.size(); }
  int address(std::size_t k) const { return probes_[k].address; }
  // Why the verdict on the node in place k does not stand, or none.
  Disturbance not_judged(std::size_t k) const;
  // The nodes of a pass with not_judged as judged here.
  std::array<NodeReading, kPollShown> judged(const std::array<NodeReading, kPollShown>& nodes) const;

 private:
  Disturbance own(std::size_t k) const;

  struct Probe {
    int address = 0;
    bool passed = false;
    Disturbance disturbance = Disturbance::none;
    ProbeSent sent;
  };
  const SerialService& serial_;
  std::deque<Probe> probes_;
};

}  // namespace okavin
