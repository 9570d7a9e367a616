#pragma once
// The kernel's RS-485 mode of a serial port (--rs485[=LIST]): the driver switches the transceiver's
// driver enable by RTS around every byte it sends. LIST is made of, comma-separated:
//   rts-on-send=high|low   RTS level while sending; the other level after (default high)
//   delay-before=MS        RTS set this long before the first bit goes out, 0 to 100 (default 0)
//   delay-after=MS         RTS held this long after the last bit, 0 to 100 (default 0)
//   rx-during-tx           the receiver stays on while sending (the console then needs --echo)
#include <linux/serial.h>

#include <optional>
#include <string>
#include <string_view>

namespace okavin {

struct Rs485Settings {
  bool rts_high_on_send = true;
  unsigned delay_before_ms = 0;
  unsigned delay_after_ms = 0;
  bool rx_during_tx = false;
};

inline constexpr unsigned kRs485MaxDelayMs = 100;

// Empty `list` gives the defaults. On a bad list returns nothing and sets `error`.
std::optional<Rs485Settings> parse_rs485(std::string_view list, std::string& error);

// The settings as the driver takes them. What they do not cover is kept from `previous` where it
// belongs to the board (bus termination) and cleared otherwise (addressing modes).
serial_rs485 kernel_rs485(const Rs485Settings& settings, const serial_rs485& previous = {});

// True when the driver's answer `got` carries every setting that `wanted` asks for.
bool same_rs485(const serial_rs485& wanted, const serial_rs485& got);

// The settings in the words of LIST ("off" when RS-485 mode is off), for messages.
std::string describe_rs485(const serial_rs485& settings);

}  // namespace okavin
