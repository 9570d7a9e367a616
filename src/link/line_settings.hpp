#pragma once
// The line settings chosen at start-up and kept for the whole run, the console's four rates, the
// line format that a parameter byte of the serial service stands for, and a character's time on the
// wire.
#include <cstdint>
#include <span>

namespace okavin {

struct LineSettings {
  int port_index = 0;              // port index: 0 when the operator typed 1, else 1
  int parameter_byte = 0x83; // of the serial service's initialise
  int baud_choice = 0;       // 0-3 (Check active paces by it)
};

// One of the rates the console offers: the key that chooses it at the baud dialog, the parameter
// byte the serial service is initialised with (8 data bits, no parity, 1 stop bit), and how long
// Check active waits for a reply at it. A tty's speed for a rate is in link/tty_speed.hpp.
struct ConsoleRate {
  int baud;
  int choice;
  int parameter_byte;
  int check_active_pause_ms;
};
inline constexpr ConsoleRate kConsoleRates[] = {
    {1200, 0, 0x83, 50},
    {2400, 1, 0xA3, 40},
    {4800, 2, 0xC3, 30},
    {9600, 3, 0xE3, 20},
};
inline constexpr std::span<const ConsoleRate> console_rates() { return kConsoleRates; }
// The rate for `baud`; anything else gets 9600's.
constexpr const ConsoleRate& console_rate(int baud) {
  for (const auto& rate : kConsoleRates)
    if (rate.baud == baud) return rate;
  return kConsoleRates[3];
}
// The rate of `baud_choice`; a choice outside 0-3 gets the slowest rate.
constexpr const ConsoleRate& console_rate_of_choice(int baud_choice) {
  for (const auto& rate : kConsoleRates)
    if (rate.choice == baud_choice) return rate;
  return kConsoleRates[0];
}

inline int port_index(int ch) { return ch == 1 ? 0 : 1; }
inline int parameter_byte(int baud_choice) { return console_rate_of_choice(baud_choice).parameter_byte; }  // baud_choice 0-3
// The baud choice for one of the four rates the console offers (anything else: 9600's).
inline int baud_choice(int baud) { return console_rate(baud).choice; }

// Baud rate encoded in bits 7-5 of a parameter byte (100 = 1200 ... 111 = 9600).
int baud_of(int parameter_byte);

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
LineFormat line_format_of(int parameter_byte);

// A character on the wire: a start bit, eight data bits and a stop bit.
inline constexpr int kBitsPerChar = 10;
// The time one character takes at `baud`, in microseconds, exactly.
constexpr double char_time(int baud) { return kBitsPerChar * 1e6 / baud; }
enum class Rounding { down, nearest, up };
// The time `chars` characters take at `baud` in whole units of 1/`units_per_second` s: for timings
// that are kept in integers (the simulated wire's nanoseconds, a pause's milliseconds).
constexpr std::int64_t wire_time(std::int64_t chars, int baud, std::int64_t units_per_second,
                                 Rounding rounding) {
  const std::int64_t scaled = chars * kBitsPerChar * units_per_second;
  switch (rounding) {
    case Rounding::down: return scaled / baud;
    case Rounding::nearest: return (scaled + baud / 2) / baud;
    case Rounding::up: return (scaled + baud - 1) / baud;
  }
  return scaled / baud;
}

}  // namespace okavin
