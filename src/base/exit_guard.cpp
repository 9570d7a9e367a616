/*
 * Keeps a fixed table of slots, each with what one descriptor needs to be put back, so that
 * restoring takes no allocation and no lock and can run inside a signal handler.
 * remember_termios() claims a slot, the other remember_ calls with a slot number add to it, and
 * restore_all() restores and empties the slots in use. RS-485, modem-line and low-latency values
 * are stored before the flag that announces them, so a signal in between does not use a
 * half-written one.
 */
#include "base/exit_guard.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/exit_status.hpp"

namespace okavin {
namespace {

struct Slot {
  std::atomic<bool> used{false};
  int fd = -1;
  termios saved{};
  char reset[128] = {};
  size_t reset_len = 0;
  bool exclusive = false;
  bool discard_input = false;
  std::atomic<bool> has_rs485{false};
  serial_rs485 rs485{};
  std::atomic<bool> has_modem_lines{false};
  int modem_lines = 0;
  std::atomic<bool> has_low_latency{false};
  bool low_latency = false;
};

constexpr int kSlots = 8;
Slot slots[kSlots];
volatile sig_atomic_t sigint_exit = 1;
std::atomic<void (*)()> exit_writer{nullptr};

void restore_slot(Slot& s) {
  // The exchange lets one caller through: a repeated restore, or one after forget_termios(), finds
  // false and leaves the device alone.
  if (!s.used.exchange(false)) return;
  if (s.reset_len) (void)!::write(s.fd, s.reset, s.reset_len);
  if (s.has_rs485.exchange(false)) ::ioctl(s.fd, TIOCSRS485, &s.rs485);
  if (s.discard_input) ::tcflush(s.fd, TCIFLUSH);
  ::tcsetattr(s.fd, TCSANOW, &s.saved);
  if (s.has_low_latency.exchange(false)) put_back_low_latency(s.fd, s.low_latency);
  if (s.has_modem_lines.exchange(false)) put_back_modem_lines(s.fd, s.modem_lines);
  if (s.exclusive) ::ioctl(s.fd, TIOCNXCL);
}

void on_exit_signal(int sig) { exit_from_signal(sig == SIGINT ? sigint_exit : signal_status(sig)); }

}  // namespace

int remember_termios(int fd, const termios& saved, std::string_view reset) {
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = slots[i];
    if (s.used.load()) continue;
    s.fd = fd;
    s.saved = saved;
    // A slot is used again after a forget or a restore, so what the previous device had set must
    // be cleared.
    s.exclusive = false;
    s.discard_input = false;
    // A reset string longer than 128 bytes is cut to fit.
    s.reset_len = std::min(reset.size(), sizeof s.reset);
    if (s.reset_len) std::memcpy(s.reset, reset.data(), s.reset_len);  // an empty view may be null
    s.has_rs485.store(false);
    s.has_modem_lines.store(false);
    s.has_low_latency.store(false);
    // Set last: until then a signal skips the slot and cannot restore from half-filled fields.
    s.used.store(true);
    return i;
  }
  return -1;
}

void forget_termios(int slot) {
  // Frees the slot without restoring anything. The range check lets a caller pass on the -1 of a
  // full table.
  if (slot >= 0 && slot < kSlots) slots[slot].used.store(false);
}

void remember_exclusive(int slot) {
  if (slot >= 0 && slot < kSlots) slots[slot].exclusive = true;
}

void remember_discard_input(int slot) {
  if (slot >= 0 && slot < kSlots) slots[slot].discard_input = true;
}

void set_exit_writer(void (*write)()) { exit_writer.store(write); }

void remember_rs485(int slot, const serial_rs485& previous) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].rs485 = previous;
  slots[slot].has_rs485.store(true);
}

void remember_modem_lines(int slot, int modem_lines) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].modem_lines = modem_lines;
  slots[slot].has_modem_lines.store(true);
}

void remember_low_latency(int slot, bool was_set) {
  if (slot < 0 || slot >= kSlots) return;
  slots[slot].low_latency = was_set;
  slots[slot].has_low_latency.store(true);
}

void put_back_modem_lines(int fd, int modem_lines) {
  // If only DTR was up, `raise` is DTR and `lower` is RTS; the other TIOCMGET bits are masked out.
  const int raise = modem_lines & (TIOCM_DTR | TIOCM_RTS);
  const int lower = ~modem_lines & (TIOCM_DTR | TIOCM_RTS);
  if (raise) ::ioctl(fd, TIOCMBIS, &raise);
  if (lower) ::ioctl(fd, TIOCMBIC, &lower);
}

void put_back_low_latency(int fd, bool was_set) {
  serial_struct ss{};
  // A driver that cannot report its serial settings is left as it is.
  if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  const int low_latency = static_cast<int>(ASYNC_LOW_LATENCY);
  const int flags = was_set ? (ss.flags | low_latency) : (ss.flags & ~low_latency);
  if (flags == ss.flags) return;
  ss.flags = flags;
  ::ioctl(fd, TIOCSSERIAL, &ss);
}

void restore_all() {
  for (auto& s : slots) restore_slot(s);
}

void exit_from_signal(int status) {
  // Devices go first, so they are already back if the writer stalls.
  restore_all();
  if (auto write = exit_writer.load()) write();
  // exit() would run atexit handlers and flush stdio, which a signal handler must not do.
  _exit(status);
}

void install_exit_signals(int sigint_status) {
  // Set before the handlers are installed, so that the first SIGINT already finds it.
  sigint_exit = sigint_status;
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  // One way out at a time: a second signal waits, so the trace's last lines are written once.
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE and does not end the process.
  sigaction(SIGPIPE, &ign, nullptr);
}

}  // namespace okavin
