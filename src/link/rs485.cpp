/*
 * Turns the operator's list into settings, the settings into the kernel's struct, and such a
 * struct back into the list's words. Parsing stops at the first bad item and returns no partial
 * settings. The comparison lets a caller check what the driver reports against what was asked.
 */
#include "link/rs485.hpp"

#include <vector>

namespace okavin {
namespace {

// The flags that the settings decide. Bus termination is left out, so a difference there does not
// count as a mismatch in same_rs485.
constexpr unsigned kOurFlags =
    SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;

// Three characters at most keep the value below 1000, so it cannot overflow: "100" passes, "101"
// is out of range, and "0005" fails on its length.
std::optional<unsigned> parse_delay(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > kRs485MaxDelayMs) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Rs485Settings> parse_rs485(std::string_view list, std::string& error) {
  Rs485Settings s;
  std::vector<std::string_view> seen;
  // `more` follows the comma, not the text left over: "rx-during-tx," goes round again with an
  // empty item, which is refused as unknown.
  for (bool more = !list.empty(); more;) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) list.remove_prefix(comma + 1);
    const std::size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    // Without the npos test, eq + 1 would wrap to 0 and the whole item would become its own value.
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    const bool has_value = eq != std::string_view::npos;
    for (auto earlier : seen) {
      if (earlier == name) {
        error = "--rs485 names " + std::string(name) + " twice";
        return std::nullopt;
      }
    }
    seen.push_back(name);
    if (name == "rts-on-send" && has_value && (value == "high" || value == "low")) {
      s.rts_high_on_send = value == "high";
    } else if (name == "rts-on-send") {
      error = "--rs485 rts-on-send needs high or low";
      return std::nullopt;
    } else if (name == "delay-before" || name == "delay-after") {
      const auto ms = has_value ? parse_delay(value) : std::nullopt;
      if (!ms) {
        error = "--rs485 " + std::string(name) + " needs milliseconds from 0 to 100";
        return std::nullopt;
      }
      (name == "delay-before" ? s.delay_before_ms : s.delay_after_ms) = *ms;
    } else if (name == "rx-during-tx" && !has_value) {
      s.rx_during_tx = true;
    } else {
      error = "unknown --rs485 setting \"" + std::string(item) +
              "\" (rts-on-send=high|low, delay-before=MS, delay-after=MS, rx-during-tx)";
      return std::nullopt;
    }
  }
  return s;
}

serial_rs485 kernel_rs485(const Rs485Settings& settings, const serial_rs485& previous) {
  serial_rs485 k{};
  k.flags = SER_RS485_ENABLED | (previous.flags & SER_RS485_TERMINATE_BUS);
  // Exactly one of the two flags is set, which gives RTS opposite levels during and after sending.
  k.flags |= settings.rts_high_on_send ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
  if (settings.rx_during_tx) k.flags |= SER_RS485_RX_DURING_TX;
  k.delay_rts_before_send = settings.delay_before_ms;
  k.delay_rts_after_send = settings.delay_after_ms;
  return k;
}

// Delays must match exactly: 5 ms wanted and 0 reported is a mismatch.
bool same_rs485(const serial_rs485& wanted, const serial_rs485& got) {
  return (wanted.flags & kOurFlags) == (got.flags & kOurFlags) &&
         wanted.delay_rts_before_send == got.delay_rts_before_send &&
         wanted.delay_rts_after_send == got.delay_rts_after_send;
}

std::string describe_rs485(const serial_rs485& s) {
  if (!(s.flags & SER_RS485_ENABLED)) return "off";
  std::string text = (s.flags & SER_RS485_RTS_ON_SEND) ? "rts-on-send=high" : "rts-on-send=low";
  if (s.delay_rts_before_send) text += ",delay-before=" + std::to_string(s.delay_rts_before_send);
  if (s.delay_rts_after_send) text += ",delay-after=" + std::to_string(s.delay_rts_after_send);
  if (s.flags & SER_RS485_RX_DURING_TX) text += ",rx-during-tx";
  return text;
}

}  // namespace okavin
