#pragma once
// Baud rates and the termios speeds that stand for them, one table for every tty the programs set or
// read (the console's serial device, the simulator's pty and tty).
#include <termios.h>

namespace okavin {

// The termios speed for `baud`, or B0 when a tty has none for it.
speed_t tty_speed(int baud);
// The baud rate a termios speed stands for, or 0.
int tty_baud(speed_t speed);

}  // namespace okavin
