#pragma once
// What the bus master tells as it goes: the line going down or coming up, each refresh pass, each
// operation's verdict. The state that the API reads, the event stream, the database, the metrics and
// the log each listen.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/results.hpp"

namespace okavin::service {

struct VerdictEvent {
  std::string command;   // scan, relay, preset, divider, reset, setup
  int address = -1;      // none for scan
  Outcome outcome = Outcome::answered;
  Json body;             // what the command's --json prints
  std::vector<std::pair<int, Verdict>> verdicts;  // by address: a scan's 1 to fe, else the one node's
  double seconds = 0;    // how long the operation held the line
  SystemTime time;
  std::string client;    // who asked ("schedule" for the service's own scans)
};

// What holds the line now: told as it begins, and (empty) as it ends.
struct Activity {
  std::string operation;  // scan, sweep (a poller's sweep and its first pass), pass, or a one-node operation
  int address = -1;       // the node of a one-node operation, the first of a poller's nine
  SystemTime since;
  std::string client;     // who asked (none for a poller's turn)
  bool idle() const { return operation.empty(); }
};

class BusListener {
 public:
  virtual ~BusListener() = default;
  virtual void line(bool up, const std::string& reason) {}
  virtual void pass(const PassResult& pass) {}
  virtual void verdict(const VerdictEvent& verdict) {}
  virtual void activity(const Activity& now) {}
};

// Tells every listener, in the order they were added.
class BusListeners final : public BusListener {
 public:
  void add(BusListener& l) { all_.push_back(&l); }
  void line(bool up, const std::string& reason) override {
    for (auto* l : all_) l->line(up, reason);
  }
  void pass(const PassResult& p) override {
    for (auto* l : all_) l->pass(p);
  }
  void verdict(const VerdictEvent& v) override {
    for (auto* l : all_) l->verdict(v);
  }
  void activity(const Activity& now) override {
    for (auto* l : all_) l->activity(now);
  }

 private:
  std::vector<BusListener*> all_;
};

}  // namespace okavin::service
