#pragma once
// Puts devices back as they were on every way out, a fatal signal included. The terminal and each
// serial device register their saved termios (and the terminal a reset string), a serial device also
// its DTR and RTS levels and its driver's low-latency flag; a signal handler restores them with
// async-signal-safe calls only (tcsetattr, ioctl, write) and then ends the process.
#include <linux/serial.h>
#include <termios.h>

#include <string_view>

namespace okavin {

// Remembers `saved` for `fd`; `reset` (may be empty) is written to fd before the termios goes back.
// Returns a slot number for forget(). At most a few slots exist; later ones are refused (-1).
int remember_termios(int fd, const termios& saved, std::string_view reset = {});
void forget_termios(int slot);
// The device of `slot` was made exclusive (TIOCEXCL): restoring it clears the flag too, so that a
// port is not left locked for others after a signal.
void remember_exclusive(int slot);
// The device of `slot` is the program's own terminal: what was typed and never read is discarded
// (tcflush TCIFLUSH) before its settings go back, so that type-ahead does not reach the shell.
void remember_discard_input(int slot);
// `write` runs on the way out of a fatal signal, after every device is restored (async-signal-safe
// code only): the trace writes what it holds there.
void set_exit_writer(void (*write)());
// The device of `slot` also gets its RS-485 settings `previous` back, before its termios.
void remember_rs485(int slot, const serial_rs485& previous);
// The device of `slot` also gets its DTR and RTS levels back as `modem_lines` (TIOCMGET's bits) has
// them, and its driver's low-latency flag as it was, after its termios.
void remember_modem_lines(int slot, int modem_lines);
void remember_low_latency(int slot, bool was_set);
// The same for a device being closed the ordinary way (async-signal-safe, as the guard uses them).
void put_back_modem_lines(int fd, int modem_lines);
void put_back_low_latency(int fd, bool was_set);
// Restores every remembered device now (normal exit paths call this too; it is idempotent).
void restore_all();
// The way out of a signal handler: restores every device, runs the exit writer, ends with `status`.
[[noreturn]] void exit_from_signal(int status);
// The immediate way out: SIGTERM, SIGHUP and SIGQUIT end with 128 + signal, SIGINT with
// `sigint_status` (the Warned way out), each restoring first. The programs put the stop request of
// base/stop.hpp (install_stop_signals) over it for all but SIGQUIT, so that this stays the way out
// of a second signal only.
void install_exit_signals(int sigint_status);

}  // namespace okavin
