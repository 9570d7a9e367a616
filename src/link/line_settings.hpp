#pragma once
// The line settings chosen at start-up and kept for the whole run, and the line format that a
// parameter byte of the serial service stands for.
namespace okavin {

struct LineSettings {
  int COM = 0;     // port index: 0 when the operator typed 1, else 1
  int SETP = 0x83; // parameter byte of the serial service
  int BR = 0;      // baud choice 0-3 (Check active paces by it)
};

inline int port_index(int ch) { return ch == 1 ? 0 : 1; }
inline int parameter_byte(int BR) { return 0x83 + 0x20 * BR; }  // BR 0-3
// The baud choice BR for one of the four rates the console offers (anything else: 9600's).
inline int baud_choice(int baud) {
  switch (baud) {
    case 1200: return 0;
    case 2400: return 1;
    case 4800: return 2;
    default: return 3;
  }
}

// Baud rate encoded in bits 7-5 of a parameter byte (100 = 1200 ... 111 = 9600).
int baud_of(int SETP);

enum class Parity { none, odd, even };

// Everything a parameter byte sets on the line. The console only ever asks for 8 data bits, no
// parity, 1 stop bit; a device that can set the whole format is given all of it.
struct LineFormat {
  int baud = 1200;
  int data_bits = 8;          // 5 to 8
  Parity parity = Parity::none;
  int stop_bits = 1;          // 1, or 2 (1.5 with 5 data bits, as the PC's port has it)
  bool operator==(const LineFormat&) const = default;
};

// Bits 7-5 the rate, 4-3 the parity (x0 none, 01 odd, 11 even), bit 2 the stop bits, 1-0 the word
// length (00 = 5 ... 11 = 8 bits).
LineFormat line_format_of(int SETP);

}  // namespace okavin
