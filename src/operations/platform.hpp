#pragma once
// The machine as the console program and the node operations see it: the text console, the keyboard,
// formatted input, the serial service and the millisecond pause. Nothing else reaches them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/exit_status.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "link/serial_service.hpp"
#include "operations/report.hpp"

namespace okavin {

// A stop request (Ctrl+C, a signal: base/stop.hpp) is taken between two serial calls and in the
// slices of every pause: the keyboard is polled there, and ProgramExit with the request's status is
// thrown. A frame is never cut: the check comes before and after it, not between its bytes.
class Platform {
 public:
  // `before_block` runs whenever the program is about to wait (key, pause, receive): the terminal
  // renderer flushes the screen there. Tests pass nothing.
  Platform(Screen& screen, Keyboard& keyboard, SerialLine& serial, Clock& clock,
           std::function<void()> before_block = {});

  // text console
  void textcolor(int color) { screen_.textcolor(color); }
  void textbackground(int color) { screen_.textbackground(color); }
  void gotoxy(int x, int y) { screen_.gotoxy(x, y); }
  void putch(int c) { screen_.putch(c); }
  void clrscr() { screen_.clrscr(); }
  int cprintf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // keyboard
  int getch();
  int bioskey(int cmd);

  // Echoed line input, "%d" and "%x": returns the number wrapped to 16 bits. Text that is not a
  // number, or a number that `accept` refuses, is cleared and read again at the same place.
  int scanf_d(const std::function<bool(int)>& accept = {});
  int scanf_x(const std::function<bool(int)>& accept = {});

  // serial service
  std::string open_port(int port_index);
  // The serial service's three calls on `port_index`, each a status word (line status << 8 | byte):
  // initialise with a parameter byte, send one byte, receive one byte.
  int initialise(int port_index, int parameter_byte) { return serial_checked(0, parameter_byte, port_index); }
  int send(int port_index, int byte) { return serial_checked(1, byte, port_index); }
  int receive(int port_index) { return serial_checked(2, 0, port_index); }
  // A node frame, one send call per byte, back to back; the status words in sending order.
  std::vector<int> send_frame(int port_index, const std::vector<std::uint8_t>& frame);
  // When the last frame sent began: the moment its first send was made.
  Micros frame_began() const { return frame_began_; }
  // The last frame sent on `port_index` was a probe: where and when it went, for the report. The judge
  // takes its verdict once the operation is over (note_verdicts).
  ProbeSent probe_sent(int port_index);
  // The judge's verdict on each probe since the last call, as the line has it now (nothing is waited
  // for): each one that does not stand goes to the trace, with why. Called before every wait for a
  // key, when an operation is over (and once a refresh pass of Polling data).
  void note_verdicts();

  // millisecond pause, measured from now
  void delay(int ms) { pause(-1, ms, PauseEnd::at_length); }
  // The pause before a probe, whose status words are judged: `ms`, and longer while a reply is still
  // coming in on `port_index`, so that all of it is in before the probe's first send.
  void delay_for_reply(int port_index, int ms) {
    pause(port_index, ms, probes_at_their_time_ ? PauseEnd::reply_seen_over : PauseEnd::reply_over);
  }
  // With `at_their_time`, the pause before a probe waits only for a reply it has seen coming in: on a
  // device that hands replies over whole, one still held unseen comes late and is looked at again
  // (a scan's sweep, which looks again at every verdict that does not stand), instead of every
  // pause waiting as long as the device may hold a reply, answered or not.
  void probes_at_their_time(bool at_their_time) { probes_at_their_time_ = at_their_time; }
  // The pause before a frame whose answer is judged: `ms`, and longer until no reply to an earlier
  // frame can still come in on `port_index`, so that only this frame's answer can fall before its probe.
  void delay_for_clear_line(int port_index, int ms) { pause(port_index, ms, PauseEnd::line_clear); }
  // The pause before the verdicts of a sweep or a look are taken: `ms`, and longer until the longest
  // reply to the last frame has had time to come in after its turnaround allowance.
  void delay_for_answers(int port_index, int ms) { pause(port_index, ms, PauseEnd::answers_in); }
  // A program that has just come to the line: waits until it has been quiet for the longest reply
  // (another program may have been talking) and whatever came is forgotten.
  void await_quiet_line(int port_index);

  Screen& screen() { return screen_; }
  Clock& clock() { return clock_; }
  LineView& line() { return serial_; }

 private:
  void block() {
    if (before_block_) before_block_();
  }
  // Moves what was typed into the keyboard buffer, a bell for each key that did not fit.
  void poll_keys();
  void ring_for_dropped();
  static void poll_for_stop(void* platform);
  // Polls the keyboard and throws ProgramExit when a stop is pending.
  void check_stop();
  // Throws ProgramExit when a stop is pending, without polling.
  static void honour_stop();
  int serial_call(int function, int byte, int port_index);
  // A serial call between two looks for a stop (a receive lets the screen be drawn first).
  int serial_checked(int function, int byte, int port_index);
  void pause(int port_index, int ms, PauseEnd end);

  Screen& screen_;
  Keyboard& keyboard_;
  SerialLine& serial_;
  Clock& clock_;
  std::function<void()> before_block_;
  std::uint64_t bells_rung_ = 0;
  Micros frame_began_ = 0;
  bool probes_at_their_time_ = false;
  std::vector<ProbeSent> probes_;  // not yet judged for the trace
};

}  // namespace okavin
