#include "link/trace.hpp"

#include <cerrno>
#include <cstring>

#include "link/frame.hpp"

namespace okavin {

Trace::Trace(const std::string& path, Clock& clock, std::string& error)
    : clock_(clock), start_(clock.now()) {
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) error = path + ": cannot write the trace (" + std::strerror(errno) + ")";
}

Trace::~Trace() {
  end_frame();
  end_run();
  flush();
  if (file_) std::fclose(file_);
}

std::string Trace::stamp(Micros at) const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10.3f", double(at - start_) / 1000.0);
  return buf;
}

void Trace::initialised(int setp, int word) {
  end_frame();
  end_run();
  char buf[64];
  std::snprintf(buf, sizeof buf, " = init %02x -> %04x\n", setp & 0xFF, word & 0xFFFF);
  buffer_ += stamp(clock_.now()) + buf;
}

void Trace::sent(int word) {
  end_run();
  if (frame_.empty()) frame_at_ = clock_.now();
  frame_.push_back(word);
  // The length byte tells where the frame ends: 6 + n bytes.
  if (frame_.size() >= 4 && frame_.size() == 6 + std::size_t(frame_[3] & 0xFF)) end_frame();
}

void Trace::received(int word) {
  end_frame();
  if (run_.empty()) run_at_ = clock_.now();
  run_.push_back(word);
}

void Trace::echo_fault(const EchoFault& fault) {
  std::string line = stamp(fault.at);
  char buf[48];
  if (fault.kind == EchoFault::Kind::missing) {
    line += " ! echo missing:";
  } else {
    std::snprintf(buf, sizeof buf, " ! echo wrong: %04x came back for", fault.came & 0xFFFF);
    line += buf;
  }
  for (auto b : fault.sent) {
    std::snprintf(buf, sizeof buf, " %02x", b);
    line += buf;
  }
  if (fault.kind == EchoFault::Kind::wrong) line += " (the rest of that frame not awaited)";
  line += "\n";
  if (frame_.empty() && run_.empty())
    buffer_ += line;
  else
    after_ += line;
}

void Trace::end_frame() {
  if (frame_.empty()) return;
  std::string line = stamp(frame_at_) + " >";
  char buf[16];
  for (int w : frame_) {
    std::snprintf(buf, sizeof buf, " %02x", w & 0xFF);
    line += buf;
  }
  if (frame_.size() == 6 && (frame_[3] & 0xFF) == 0) {
    // A zero-length frame may be a probe: its status words and what the answer test makes of them.
    line += "  |";
    for (int w : frame_) {
      std::snprintf(buf, sizeof buf, " %04x", w & 0xFFFF);
      line += buf;
    }
    int x = status_xor(frame_);
    std::snprintf(buf, sizeof buf, " xor %04x ", x);
    line += buf;
    line += answer_test(x) ? "pass" : "fail";
  }
  buffer_ += line + "\n" + after_;
  after_.clear();
  frame_.clear();
}

void Trace::end_run() {
  if (run_.empty()) return;
  std::string line = stamp(run_at_) + " <";
  char buf[16];
  for (int w : run_) {
    // A clean byte shows as two digits; errors and time-outs as the whole status word.
    std::snprintf(buf, sizeof buf, (w & 0xFF00) ? " %04x" : " %02x", w & 0xFFFF);
    line += buf;
  }
  buffer_ += line + "\n" + after_;
  after_.clear();
  run_.clear();
}

void Trace::flush() {
  if (!file_ || buffer_.empty()) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
  std::fflush(file_);
  buffer_.clear();
}

}  // namespace okavin
