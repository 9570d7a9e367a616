#pragma once
// Polling data's passes as readings: the sweep's verdicts from its probes, and for each node whose
// sweep passed, whether the six receives of its reading came in clean. A node's place on the screen
// shows whatever came in (status words in hexadecimal after a time-out or a line error), so the
// reading is taken from the screen only when its receives were clean.
#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "link/serial_service.hpp"
#include "operations/report.hpp"
#include "service/results.hpp"

namespace okavin::service {

// The serial service as one poller sees it: every call goes through, and the receives that follow
// each frame are kept with the frame's address until the pass ends. A poll frame followed by eleven
// receives is a node's reading: five of the reply's head, then its six characters.
class ReceiveWatch final : public SerialService {
 public:
  explicit ReceiveWatch(SerialService& inner) : inner_(inner) {}
  std::string open(int port) override { return inner_.open(port); }
  int bioscom(int function, int byte, int port) override;
  bool lost(int port) const override { return inner_.lost(port); }
  std::string line_fault(int port) const override { return inner_.line_fault(port); }
  void settle(int port, bool wait) override { inner_.settle(port, wait); }
  void about_to_wait(bool for_key) override { inner_.about_to_wait(for_key); }
  void operation_starts() override { inner_.operation_starts(); }
  void pause(int port, Micros until, PauseEnd end) override { inner_.pause(port, until, end); }
  void discard_input(int port) override { inner_.discard_input(port); }
  bool held_across(int port, Micros at) const override { return inner_.held_across(port, at); }

  // For each address of this pass whose reading came: whether all six of its receives were clean
  // (no time-out, no line error). Forgets the pass.
  std::array<int, 256> take_readings();  // -1 none, 0 not clean, 1 clean

 private:
  struct Frame {
    int address = -1;
    std::vector<int> receives;
  };
  SerialService& inner_;
  std::vector<Frame> frames_;
  int sent_in_frame_ = 0;  // sends since the last receive
};

class PollReport final : public Report {
 public:
  // `on_pass` hears each pass as it ends, inside the operation's refreshed() call.
  PollReport(ReceiveWatch& watch, std::function<void(const PassResult&)> on_pass)
      : watch_(watch), on_pass_(std::move(on_pass)) {}
  void probed(int address, std::span<const int> words, ProbeSent sent) override;
  void refreshed(int nd1, const std::array<okavin::NodeReading, 9>& shown) override;

 private:
  ReceiveWatch& watch_;
  std::function<void(const PassResult&)> on_pass_;
  struct Verdict {
    bool passed = false;
    Disturbance why = Disturbance::none;
  };
  std::array<Verdict, 11> sweep_{};
  std::size_t swept_ = 0;
  SystemTime last_ = std::chrono::system_clock::now();  // when this pass began (the sweep, first)
};

}  // namespace okavin::service
