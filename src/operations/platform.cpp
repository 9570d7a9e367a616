/*
 * Puts the screen, keyboard, serial line and clock behind one set of calls, and works stop
 * requests and the judging of probes into their waits. While a serial call runs, a poller reads
 * the keyboard and only records a stop; honour_stop throws it once the call is back. Probes noted
 * by probe_sent gather in a list that note_verdicts judges and empties before a key is looked for.
 * The four devices are held by reference and have to outlive the object.
 */
#include "operations/platform.hpp"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/stop.hpp"
#include "console/line_input.hpp"
#include "operations/judge.hpp"

namespace okavin {

Platform::Platform(Screen& screen, Keyboard& keyboard, SerialLine& serial, Clock& clock,
                   std::function<void()> before_block)
    : screen_(screen),
      keyboard_(keyboard),
      serial_(serial),
      clock_(clock),
      before_block_(std::move(before_block)) {}

int Platform::cprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = screen_.vcprintf(format, args);
  va_end(args);
  return n;
}

void Platform::poll_keys() {
  keyboard_.poll();
  ring_for_dropped();
}

void Platform::ring_for_dropped() {
  // bells_rung_ catches up with the keyboard's count of dropped keys: with 3 dropped and 1 rung,
  // two bells sound, and the next call adds none.
  for (; bells_rung_ < keyboard_.dropped(); ++bells_rung_) screen_.putch('\a');
}

// Runs inside the serial service's waits: a terminal that hangs up there becomes a stop like any
// other, taken when the call has returned.
void Platform::poll_for_stop(void* platform) {
  try {
    static_cast<Platform*>(platform)->poll_keys();
  } catch (const ProgramExit& e) {
    request_stop(e.status);
  }
}

void Platform::check_stop() {
  // Polling comes first so that a stop typed just now is taken by this same check.
  poll_keys();
  honour_stop();
}

void Platform::honour_stop() {
  if (const auto status = take_stop()) throw ProgramExit{*status};
}

// Leaves a pending stop for the caller to honour, which is what lets send_frame finish its frame.
// The poller is in place only until the call returns.
int Platform::serial_call(int function, int byte, int port_index) {
  const StopPoller poller(&Platform::poll_for_stop, this);
  return serial_.bioscom(function, byte, port_index);
}

std::string Platform::open_port(int port_index) {
  std::string failure;
  {
    const StopPoller poller(&Platform::poll_for_stop, this);
    failure = serial_.open(port_index);
  }
  // A pending stop goes before a failure to open: the exception leaves and the message is not
  // returned.
  honour_stop();
  return failure;
}

int Platform::getch() {
  note_verdicts();
  serial_.about_to_wait(true);
  block();
  const int ch = keyboard_.getch();
  serial_.operation_starts();
  return ch;
}

int Platform::bioskey(int cmd) {
  // Command 1 only looks for a key, so the screen is not flushed and the line is not told of a
  // wait. The other commands go on below as a full wait, like getch.
  if (cmd == 1) {
    note_verdicts();                       // once a refresh pass of Polling data: its sweep is in
    const int key = keyboard_.bioskey(1);  // polls the keyboard itself
    ring_for_dropped();
    return key;
  }
  note_verdicts();
  serial_.about_to_wait(true);
  block();
  const int key = keyboard_.bioskey(cmd);
  serial_.operation_starts();
  return key;
}

// Each key comes through bioskey(0), so the screen is flushed before every keystroke is waited
// for.
int Platform::scanf_d(const std::function<bool(int)>& accept) {
  return read_number(screen_, [this] { return bioskey(0); }, 10, accept);
}

int Platform::scanf_x(const std::function<bool(int)>& accept) {
  return read_number(screen_, [this] { return bioskey(0); }, 16, accept);
}

int Platform::serial_checked(int function, int byte, int port_index) {
  if (function == 2) block();
  check_stop();
  const int word = serial_call(function, byte, port_index);
  // Takes a stop that the poller recorded during the call; the status word is then lost.
  honour_stop();
  return word;
}

std::vector<int> Platform::send_frame(int port_index, const std::vector<std::uint8_t>& frame) {
  check_stop();
  // Read after the stop check and right before the first send, as this moment is what the ledger
  // is later searched by to find the frame.
  frame_began_ = clock_.now();
  std::vector<int> words;
  words.reserve(frame.size());
  for (auto b : frame) words.push_back(serial_call(1, b, port_index));
  honour_stop();
  return words;
}

// Has to follow the probe's own send_frame directly, since another frame would overwrite
// frame_began_.
ProbeSent Platform::probe_sent(int port_index) {
  const ProbeSent sent{port_index, frame_began_};
  probes_.push_back(sent);
  return sent;
}

void Platform::note_verdicts() {
  for (const ProbeSent& p : probes_) {
    const Ledger& ledger = serial_.ledger(p.port_index);
    if (!ledger.frame_at(p.at)) continue;  // long gone: nothing is left to judge it by
    const Judgement j = judge(ledger, p.at);
    if (j.stands()) continue;
    char head[48];
    std::snprintf(head, sizeof head, "%02x (%s) does not stand: ", j.address, j.answered ? "pass" : "fail");
    serial_.note_verdict(p.port_index, head + std::string(describe(j.reason)));
  }
  // Each probe is judged once, whatever came of it, so no verdict is traced twice.
  probes_.clear();
}

void Platform::await_quiet_line(int port_index) {
  pause(port_index, 0, PauseEnd::line_heard_quiet);
  // Discarding comes after the wait, so that bytes arriving during it are dropped as well.
  serial_.discard_input(port_index);
}

void Platform::pause(int port_index, int ms, PauseEnd end) {
  // The pause runs from the moment it is asked for (right after the last send returned); drawing the
  // screen happens inside it, not in front of it.
  const Micros until = clock_.now() + static_cast<Micros>(ms) * 1000;
  serial_.about_to_wait(false);
  block();
  // A plain delay skips the serial service, so the port index of -1 that delay passes is not used.
  if (end != PauseEnd::at_length) {
    check_stop();
    {
      const StopPoller poller(&Platform::poll_for_stop, this);
      serial_.pause(port_index, until, end);
    }
    honour_stop();
  }
  // Sleeps off whatever is left of the length, in slices so that a stop is noticed on the way. If
  // the serial pause ran past `until`, the loop still checks once for a stop and then ends.
  for (;;) {
    check_stop();
    if (clock_.now() >= until) break;
    clock_.sleep_until(slice_end(clock_, until));
  }
}

}  // namespace okavin
