#pragma once
// The line trace (--trace FILE): one line per frame sent and per run of receives. Lines are kept in
// memory and reach the file only when the program is about to wait anyway, so tracing never changes
// the timing of a frame.
#include <cstdio>
#include <string>
#include <vector>

#include "link/clock.hpp"
#include "link/uart.hpp"

namespace okavin {

class Trace {
 public:
  // Appends to `path`; `error` is set when the file cannot be opened.
  Trace(const std::string& path, Clock& clock, std::string& error);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void initialised(int setp, int word);
  void sent(int word);
  void received(int word);
  // "! echo missing: ..." or "! echo wrong: ...", after the frame or receive run it came in.
  void echo_fault(const EchoFault& fault);
  void end_frame();  // writes a partial frame, e.g. when something other than a send comes
  void end_run();
  void flush();  // hands the buffered lines to the file

 private:
  std::string stamp(Micros at) const;

  Clock& clock_;
  Micros start_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  Micros frame_at_ = 0;
  std::vector<int> frame_;  // status words of the frame going out
  Micros run_at_ = 0;
  std::vector<int> run_;  // status words of the current receive run
  std::string after_;     // echo lines held until the frame or run in progress is written
};

}  // namespace okavin
