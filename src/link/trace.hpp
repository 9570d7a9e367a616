#pragma once
// The line trace (--trace FILE): one line per frame sent and per run of receives.
//
// Its lines, the one place that says how they look (a new kind of line takes a mark of its own):
//   # 2025-06-01 14:03:22 +0200 okavin 1.0.0; port 1 DEV, port 2 DEV; RATE; command line: ...
//         the header, first of every run appended to the file (RATE: "9600 baud", or "rate asked at
//         start-up" for the console, whose init lines tell it)
//   TIME MARK TEXT
//         every other line. TIME: milliseconds since the run began, with three decimals (the
//         microseconds), right-aligned in ten columns, always with a decimal point whatever the
//         locale. MARK, a blank before and after it:
//   =  init PP -> WWWW (9600 8N1)     initialise with parameter byte PP: its status word, its format
//   >  BB BB ...  | WWWW ...          a frame sent: its bytes, then the status word of each send; a
//                                     zero-length frame (a probe) adds "xor XXXX pass|fail" and, when
//                                     the line was not quiet, ", disturbed: why"
//   <  BB WWWW ...                    a run of receives: a clean byte as two digits, a receive with
//                                     errors or the time-out as its whole status word
//   !  echo missing|wrong|seen: ...   an echo that failed, after the line of its frame or run
//   *  port N: what                   the device: opened, cannot open, hang-up, connection lost,
//                                     reconnected, cannot reconnect, reopened, cannot reopen
//   ?  port N: verdict on AA ...     a verdict of the judge's that does not stand: the node, its
//                                     answer test and why (operations/judge.hpp)
//   ~  pause longer by MS ms: why     a pause before a judged frame went on past its own length,
//                                     while a reply still came in (or could still come), by MS;
//                                     "; gave up, the line keeps talking" when it reached its bound
// Lines that come while a frame or a run is open ("!", "*") follow that line.
//
// The text of each line is made as its bytes go out or come in, in memory only, so that tracing never
// changes the timing of a frame. It reaches the file only when the program waits anyway: at a pause, at
// a receive, and before every wait for a key, when nothing is held back. On a fatal signal the exit
// guard writes what is left, a line still open included, with async-signal-safe calls only.
//
// The file is opened once, before the screen is taken over: appending, never through a symbolic link,
// and never waiting for a FIFO's reader. A write that fails loses its lines; the first failure and how
// many lines were lost are told once the terminal is back.
#include <atomic>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "link/line_view.hpp"
#include "link/uart.hpp"

namespace okavin {

class TraceFile {
 public:
  // Null with `error` set (naming the file) when it cannot be opened for appending.
  static std::shared_ptr<TraceFile> open(const std::string& path, std::string& error);
  ~TraceFile();
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Writes all of it, or counts its lines as lost. Async-signal-safe.
  void write(const char* data, std::size_t size);
  std::size_t lines_lost() const { return lost_; }
  // Empty while nothing was lost; otherwise the first error and the count, for the operator.
  std::string report() const;
  // The same line into `out` (at least 4096 bytes), async-signal-safe; its length.
  std::size_t report_into(char* out, std::size_t room) const;

 private:
  TraceFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  volatile int first_errno_ = 0;
  volatile std::size_t lost_ = 0;
};

// What the header line of a run tells besides the date, time and version.
struct TraceRun {
  std::string com1, com2;     // the devices of ports 1 and 2
  std::string rate;           // "9600 baud", or how the rate is chosen
  std::vector<std::string> command_line;  // the words the program was started with
};
// The header line for a run that starts at `when`, with its newline; every text from outside escaped.
std::string trace_header(const TraceRun& run, std::time_t when);

class Trace {
 public:
  Trace(std::shared_ptr<TraceFile> file, Clock& clock);
  ~Trace();  // closes an open line and writes everything
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  void initialised(int parameter_byte, int word);
  void sent(int word);
  void received(int word);
  // "! echo missing: ...", "! echo wrong: ..." or "! echo seen: ..." (without --echo), after the
  // frame or receive run it came in.
  void echo_fault(const EchoFault& fault);
  // "~ pause longer by 31.250 ms: a reply was still coming in": a pause that was to end at `until`
  // went on to `ended`, as `end` asked; `bounded` when it gave up on a line that kept talking.
  void pause_extended(Micros until, Micros ended, PauseEnd end, bool bounded);
  // "* port N: what" (port index 0 or 1): what happened to the device, after the frame or receive run
  // it came in.
  void link_event(int port_index, const std::string& what);
  // "? port N: verdict on 0b (pass) does not stand: why" (port index 0 or 1).
  void verdict(int port_index, const std::string& text);
  void end_frame();  // closes a partial frame, e.g. when something other than a send comes
  void end_run();
  // Hands the complete lines to the file (a pause, a receive).
  void flush();
  // Closes the open line and hands everything to the file (before a wait for a key).
  void flush_all();

  // For the exit guard's signal path: the Trace alive now writes what it holds.
  static void write_on_signal();

 private:
  void append(const char* text, std::size_t size);
  void append(const std::string& text) { append(text.data(), text.size()); }
  void open_line(Micros at, const char* mark);
  // A whole line of its own ("!", "*"): now, or held until the open frame or run is complete.
  void note_line(const std::string& line);
  std::string time_of(Micros at) const;
  void close_line();  // its newline, then the echo lines held for it

  static constexpr std::size_t kCapacity = std::size_t{64} * 1024;

  std::shared_ptr<TraceFile> file_;
  Clock& clock_;
  Micros start_;
  // buf_[written_, published_) is text not yet in the file; a line without its newline may end it.
  // Only flush() moves written_ and compacts, with signals blocked; the signal path reads both.
  std::unique_ptr<char[]> buf_;
  std::atomic<std::size_t> published_{0};
  std::atomic<std::size_t> written_{0};
  std::size_t line_start_ = 0;  // where the open line begins (valid while one is open)
  bool frame_open_ = false;
  bool run_open_ = false;
  std::vector<int> frame_;  // status words of the frame going out
  // Echo lines held until the frame or run in progress is complete (the signal path writes them too).
  static constexpr std::size_t kHeldCapacity = 4096;
  char held_[kHeldCapacity];
  std::atomic<std::size_t> held_size_{0};
};

}  // namespace okavin
