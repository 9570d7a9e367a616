#include "link/trace.hpp"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/append_file.hpp"
#include "base/exit_guard.hpp"
#include "base/printable.hpp"
#include "link/line_settings.hpp"
#include "protocol/answer_test.hpp"
#include "protocol/frame.hpp"

namespace okavin {
namespace {

// The Trace that a fatal signal writes out.
std::atomic<Trace*> active_trace{nullptr};

// Appends `text` to out[0, room) at `at`; async-signal-safe.
std::size_t put(char* out, std::size_t room, std::size_t at, const char* text) {
  while (*text && at + 1 < room) out[at++] = *text++;
  return at;
}

std::size_t put_number(char* out, std::size_t room, std::size_t at, std::size_t n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (k && at + 1 < room) out[at++] = digits[--k];
  return at;
}

// A time as the trace writes it: milliseconds with three decimals, right-aligned in ten columns, from
// microseconds. Integers only, so that no locale's decimal comma gets in and the signal path may use
// it; `out` holds at least 32 characters. Its length.
std::size_t put_time(char* out, Micros micros) {
  char reversed[32];
  std::size_t k = 0;
  const bool negative = micros < 0;
  auto left = negative ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  for (int i = 0; i < 3; ++i, left /= 10) reversed[k++] = static_cast<char>('0' + left % 10);
  reversed[k++] = '.';
  do {
    reversed[k++] = static_cast<char>('0' + left % 10);
    left /= 10;
  } while (left);
  if (negative) reversed[k++] = '-';
  std::size_t n = 0;
  for (std::size_t pad = k; pad < 10; ++pad) out[n++] = ' ';
  while (k) out[n++] = reversed[--k];
  return n;
}

// A word of the command line in the header: escaped, and quoted where a blank would split it.
std::string shown_word(const std::string& word) {
  std::string shown = printable(word, 200);
  if (!shown.empty() && shown.find_first_of(" '\"") == std::string::npos) return shown;
  std::string quoted = "'";
  for (char c : shown) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Signals stay away while the buffer is rearranged; the signal path reads it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

std::string trace_header(const TraceRun& run, std::time_t when) {
  char date[64] = "";
  std::tm local{};
  if (::localtime_r(&when, &local)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %z", &local);
  std::string line = std::string("# ") + date + " okavin " + OKAVIN_VERSION + "; port 1 " +
                     printable(run.com1, 200) + ", port 2 " + printable(run.com2, 200) + "; " +
                     printable(run.rate, 200) + "; command line:";
  for (const std::string& word : run.command_line) line += " " + shown_word(word);
  return line + "\n";
}

// ---------------------------------------------------------------------------------------------------

std::shared_ptr<TraceFile> TraceFile::open(const std::string& path, std::string& error) {
  // Non-blocking for good: a write that cannot go on at once is lost and told, never waited for.
  const AppendFile file = open_for_appending(path, 0666);
  if (file.fd >= 0) return std::shared_ptr<TraceFile>(new TraceFile(file.fd, printable(path)));
  std::string why = std::strerror(file.error);
  if (file.refusal == AppendFile::Refusal::symbolic_link) {
    why = "it is a symbolic link, and the trace is not written through one";
  } else if (file.refusal == AppendFile::Refusal::fifo_without_reader) {
    why = "a FIFO with no reader (start the reader first)";
  }
  error = "cannot write the trace file " + printable(path) + ": " + why;
  return nullptr;
}

TraceFile::~TraceFile() { ::close(fd_); }

void TraceFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (!first_errno_) first_errno_ = n < 0 ? errno : EIO;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
    lost_ = lost_ + lines;
    return;
  }
}

std::size_t TraceFile::report_into(char* out, std::size_t room) const {
  if (!lost_ && !first_errno_) return 0;
  std::size_t at = put(out, room, 0, "the trace file ");
  at = put(out, room, at, path_.c_str());
  at = put(out, room, at, " could not be written (");
  const char* what = strerrordesc_np(first_errno_);
  at = put(out, room, at, what ? what : "an error");
  at = put(out, room, at, "): ");
  at = put_number(out, room, at, lost_);
  at = put(out, room, at, lost_ == 1 ? " line lost" : " lines lost");
  out[at] = '\0';
  return at;
}

std::string TraceFile::report() const {
  char buf[4096 + 512];
  return std::string(buf, report_into(buf, sizeof buf));
}

// ---------------------------------------------------------------------------------------------------

Trace::Trace(std::shared_ptr<TraceFile> file, Clock& clock)
    : file_(std::move(file)), clock_(clock), start_(clock.now()), buf_(new char[kCapacity]) {
  active_trace.store(this);
  set_exit_writer(&Trace::write_on_signal);
}

Trace::~Trace() {
  flush_all();
  Trace* self = this;
  active_trace.compare_exchange_strong(self, nullptr);
}

void Trace::append(const char* text, std::size_t size) {
  if (published_.load() + size > kCapacity) flush();  // only a long run without any wait gets here
  const std::size_t at = published_.load();
  if (at + size > kCapacity) return;  // longer than any line can be
  std::memcpy(buf_.get() + at, text, size);
  published_.store(at + size);  // the signal path sees the bytes only once they are there
}

std::string Trace::time_of(Micros at) const {
  char buf[32];
  return std::string(buf, put_time(buf, at - start_));
}

void Trace::open_line(Micros at, const char* mark) {
  line_start_ = published_.load();
  append(time_of(at) + mark);
}

void Trace::initialised(int parameter_byte, int word) {
  end_frame();
  end_run();
  open_line(clock_.now(), " =");
  const LineFormat f = line_format_of(parameter_byte);
  const char parity = f.parity == Parity::none ? 'N' : f.parity == Parity::odd ? 'O' : 'E';
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, " init %02x -> %04x (%d %d%c%d)\n", parameter_byte & 0xFF, word & 0xFFFF,
                              f.baud, f.data_bits, parity, f.stop_bits);
  append(buf, static_cast<std::size_t>(n));
}

void Trace::sent(int word) {
  end_run();
  if (!frame_open_) {
    open_line(clock_.now(), " >");
    frame_open_ = true;
  }
  frame_.push_back(word);
  char buf[8];
  const int n = std::snprintf(buf, sizeof buf, " %02x", word & 0xFF);
  append(buf, static_cast<std::size_t>(n));
  // The length byte tells where the frame ends.
  if (frame_.size() > kLengthAt && frame_complete(frame_.size(), std::uint8_t(frame_[kLengthAt] & 0xFF)))
    end_frame();
}

void Trace::received(int word) {
  end_frame();
  if (!run_open_) {
    open_line(clock_.now(), " <");
    run_open_ = true;
  }
  // A clean byte shows as two digits; errors and time-outs as the whole status word.
  char buf[8];
  const int n = std::snprintf(buf, sizeof buf, (word & 0xFF00) ? " %04x" : " %02x", word & 0xFFFF);
  append(buf, static_cast<std::size_t>(n));
}

void Trace::echo_fault(const EchoFault& fault) {
  char buf[64];
  std::string line = time_of(fault.at);
  if (fault.kind == EchoFault::Kind::missing) {
    line += " ! echo missing:";
  } else if (fault.kind == EchoFault::Kind::unexpected) {
    line += " ! echo seen:";
  } else {
    std::snprintf(buf, sizeof buf, " ! echo wrong: %04x came back for", fault.came & 0xFFFF);
    line += buf;
  }
  for (auto b : fault.sent) {
    std::snprintf(buf, sizeof buf, " %02x", b);
    line += buf;
  }
  if (fault.kind == EchoFault::Kind::wrong) line += " (the rest of that frame not awaited)";
  if (fault.kind == EchoFault::Kind::wrong && fault.none_seen_yet)
    line += " (no echo yet came back as its frame went out: does this adapter echo?)";
  if (fault.kind == EchoFault::Kind::missing && fault.whole_frame)
    line += " (none of that frame came back: does this adapter echo?)";
  if (fault.kind == EchoFault::Kind::unexpected)
    line += " came back as it went out (this adapter echoes: use --echo)";
  note_line(line + "\n");
}

void Trace::link_event(int port_index, const std::string& what) {
  note_line(time_of(clock_.now()) + " * port " + (port_index == 0 ? "1" : "2") + ": " + what + "\n");
}

void Trace::verdict(int port_index, const std::string& text) {
  note_line(time_of(clock_.now()) + " ? port " + (port_index == 0 ? "1" : "2") + ": verdict on " + text + "\n");
}

void Trace::note_line(const std::string& line) {
  if (!frame_open_ && !run_open_) {
    append(line);
    return;
  }
  const std::size_t at = held_size_.load();
  if (at + line.size() > kHeldCapacity) return;  // hundreds of them inside one frame: the rest go
  std::memcpy(held_ + at, line.data(), line.size());
  held_size_.store(at + line.size());
}

void Trace::pause_extended(Micros until, Micros ended, PauseEnd end, bool bounded) {
  end_frame();
  end_run();
  const char* why = end == PauseEnd::reply_over || end == PauseEnd::reply_seen_over ? "a reply was still coming in"
                    : end == PauseEnd::line_clear ? "a reply to an earlier frame could still come in"
                    : end == PauseEnd::answers_in ? "the answer to the last frame could still come in"
                                                  : "the line was not yet heard quiet for a whole reply";
  open_line(until, " ~");
  char by[32];
  std::string amount(by, put_time(by, ended - until));
  amount.erase(0, amount.find_first_not_of(' '));
  append(" pause longer by " + amount + " ms: " + why + (bounded ? "; gave up, the line keeps talking" : "") +
         "\n");
}

void Trace::close_line() {
  append("\n", 1);
  if (!held_size_.load()) return;
  const SignalsHeld held;  // the held lines move into the buffer: the signal path must not see both
  append(held_, held_size_.load());
  held_size_.store(0);
}

void Trace::end_frame() {
  if (!frame_open_) return;
  // Every frame's status words; a zero-length frame may be a probe: what the answer test makes of them.
  char buf[16];
  std::string tail = "  |";
  for (int w : frame_) {
    std::snprintf(buf, sizeof buf, " %04x", w & 0xFFFF);
    tail += buf;
  }
  if (frame_.size() == 6 && (frame_[3] & 0xFF) == 0) {
    const int x = status_xor(frame_);
    std::snprintf(buf, sizeof buf, " xor %04x ", x);
    tail += buf;
    tail += answer_test(x) ? "pass" : "fail";
    // Words that no quiet line gives: the verdict is only where bytes fell.
    if (const Reason d = probe_disturbance(frame_); d != Reason::none)
      tail += std::string(", disturbed: ") + describe(d);
  }
  append(tail);
  frame_.clear();
  frame_open_ = false;
  close_line();
}

void Trace::end_run() {
  if (!run_open_) return;
  run_open_ = false;
  close_line();
}

void Trace::flush() {
  const SignalsHeld held;
  const std::size_t published = published_.load();
  const std::size_t complete = (frame_open_ || run_open_) ? line_start_ : published;
  std::size_t written = written_.load();
  if (complete > written) {
    file_->write(buf_.get() + written, complete - written);
    written = complete;
  }
  // What is left (an open line) moves to the front.
  std::memmove(buf_.get(), buf_.get() + written, published - written);
  line_start_ -= (frame_open_ || run_open_) ? written : 0;
  published_.store(published - written);
  written_.store(0);
}

void Trace::flush_all() {
  end_frame();
  end_run();
  flush();
}

void Trace::write_on_signal() {
  Trace* t = active_trace.load();
  if (!t) return;
  const std::size_t from = t->written_.load();
  const std::size_t end = t->published_.load();
  if (end > from) t->file_->write(t->buf_.get() + from, end - from);
  if (end > 0 && t->buf_[end - 1] != '\n') t->file_->write("\n", 1);  // the line that was open
  if (const std::size_t held = t->held_size_.load()) t->file_->write(t->held_, held);
  char line[4096 + 512];
  std::size_t n = put(line, sizeof line, 0, "okavin: ");
  const std::size_t report = t->file_->report_into(line + n, sizeof line - n - 1);
  if (!report) return;
  n += report;
  line[n++] = '\n';
  (void)!::write(STDERR_FILENO, line, n);
}

}  // namespace okavin
