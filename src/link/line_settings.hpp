#pragma once
// The line settings chosen at start-up and kept for the whole run.
namespace okavin {

struct LineSettings {
  int COM = 0;     // port index: 0 when the operator typed 1, else 1
  int SETP = 0x83; // parameter byte of the serial service
  int BR = 0;      // baud choice 0-3 (Check active paces by it)
};

inline int port_index(int ch) { return ch == 1 ? 0 : 1; }
inline int parameter_byte(int BR) { return 0x83 + 0x20 * BR; }  // BR 0-3
// Baud rate encoded in bits 7-5 of a parameter byte (100 = 1200 ... 111 = 9600).
int baud_of(int SETP);

}  // namespace okavin
