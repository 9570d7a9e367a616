#pragma once
// A serial line that hands every call on to another one, for the test wrappers that record or
// time some of them. Without another one it is an idle line: the port opens, sends report the
// holding register empty with the byte, receives time out, and nothing is ever heard.
#include <string>

#include "link/serial_service.hpp"

namespace okavin::test {

class ForwardingLine : public SerialLine {
 public:
  explicit ForwardingLine(SerialLine* inner = nullptr) : inner_(inner) {}
  // From now on the calls go to `inner`.
  void rebind(SerialLine* inner) { inner_ = inner; }

  std::string open(int port) override { return inner_ ? inner_->open(port) : std::string(); }
  int bioscom(int function, int byte, int port) override {
    if (inner_) return inner_->bioscom(function, byte, port);
    if (function == 1) return 0x2000 | (byte & 0xFF);
    if (function == 2) return 0x8000;
    return 0x6000;
  }
  bool lost(int port) const override { return inner_ && inner_->lost(port); }
  void about_to_wait(bool for_key) override {
    if (inner_) inner_->about_to_wait(for_key);
  }
  void operation_starts() override {
    if (inner_) inner_->operation_starts();
  }
  void pause(int port, Micros until, PauseEnd end) override {
    if (inner_) inner_->pause(port, until, end);
  }
  void discard_input(int port) override {
    if (inner_) inner_->discard_input(port);
  }
  void settle(int port, bool wait) override {
    if (inner_) inner_->settle(port, wait);
  }
  std::string line_fault(int port) const override { return inner_ ? inner_->line_fault(port) : std::string(); }
  const Ledger& ledger(int port) override { return inner_ ? inner_->ledger(port) : idle_; }
  void note_verdict(int port, const std::string& text) override {
    if (inner_) inner_->note_verdict(port, text);
  }

 private:
  SerialLine* inner_;
  Ledger idle_;
};

}  // namespace okavin::test
