/*
 * Turns the service's MQTT arguments into settings in two stages. While the command line is
 * parsed, each option's callback checks its own value and writes it into the ServeSettings it is
 * bound to, answering an empty string on success or the message to show. Once the whole line is
 * read, check_mqtt_options judges the combinations, which no single callback can see because
 * options come in any order. It tells a given option from an absent one by its field being set, so
 * the callbacks written out here refuse empty values.
 */
#include "app/mqtt_options.hpp"

namespace okavin {
namespace {

// [A-Za-z0-9_-]: a topic level and an identifier that Home Assistant takes as it is.
bool plain_name(const std::string& text, std::size_t longest) {
  // The empty text needs its own test: find_first_not_of finds nothing wrong in it and would let
  // it pass.
  return !text.empty() && text.size() <= longest &&
         text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") == std::string::npos;
}

// Levels of printable ASCII without the wildcards, none empty: a prefix every topic can start with.
bool topic_prefix(const std::string& text) {
  // A slash at either end or two in a row would make an empty level: `a/b` passes, `/a`, `a/` and
  // `a//b` do not.
  if (text.empty() || text.size() > 128 || text.front() == '/' || text.back() == '/' ||
      text.find("//") != std::string::npos)
    return false;
  // The space is refused along with the control characters. Bytes above 127 fail too: where char
  // is signed they are negative and so below the space, where it is unsigned they are above `~`.
  for (char c : text)
    if (c <= ' ' || c > '~' || c == '+' || c == '#') return false;
  return true;
}

// HOST[:PORT], an IPv6 host in brackets.
bool take_broker(const std::string& text, service::MqttSettings& m) {
  // Nothing is written to `m` until host and port have both passed, so a refused value leaves the
  // settings as they were.
  std::string host = text, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    // In `[::1]:1884` close is 4, so the host is the 3 characters `::1` and the port starts at
    // index 6.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
      // A colon with nothing behind it is refused here, because further down an empty port means
      // that none was given.
      if (port.empty()) return false;
    }
  } else if (const auto colon = text.find(':'); colon != std::string::npos) {
    if (text.find(':', colon + 1) != std::string::npos) return false;  // IPv6 needs its brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  // Without a port in the text m.port keeps the value it has.
  if (!port.empty()) {
    const auto number = cli::decimal(port, 1, 65535);
    if (!number) return false;
    m.port = static_cast<int>(*number);
  }
  m.host = host;
  return true;
}

}  // namespace

void add_mqtt_options(std::vector<cli::Option>& table, service::ServeSettings& out, int group) {
  using cli::Arg;
  using cli::Offer;
  using cli::set_flag;
  using cli::set_text;
  // The callbacks keep references into `out`, so it has to outlive the table's use in parsing.
  service::MqttSettings& m = out.mqtt;
  auto add = [&](cli::Option option) { table.push_back(std::move(option).in_group(group)); };
  add(cli::Option("names", Arg::required, "FILE",
                  "the nodes' names, a line `address name [unit]` each\n"
                  "(address in hexadecimal), for the page, the metrics and MQTT",
                  set_text(out.names_file, "--names needs a file name"))
          .offering(Offer::files));
  add(cli::Option("bus-name", Arg::required, "NAME",
                  "the bus's name in MQTT topics and identifiers:\n"
                  "letters, digits, _ and - (default: the device's short name,\n"
                  "such as ttyUSB0)",
                  [&out](const char* value) -> std::string {
                    // The null test comes first, as plain_name takes a std::string, which cannot
                    // be built from a null pointer.
                    if (!value || !plain_name(value, 64)) return "--bus-name takes 1 to 64 letters, digits, _ or -";
                    out.bus_name = value;
                    return "";
                  }));
  add(cli::Option("mqtt", Arg::required, "HOST[:PORT]",
                  "publish the bus to this MQTT broker\n"
                  "(port 1883, 8883 with TLS; an IPv6 address in brackets),\n"
                  "connecting again when it is away",
                  [&m](const char* value) -> std::string {
                    if (value && take_broker(value, m)) return "";
                    return "--mqtt takes HOST[:PORT], such as 127.0.0.1:1883";
                  }));
  add(cli::Option("mqtt-user", Arg::required, "NAME", "the user name at the broker",
                  set_text(m.user, "--mqtt-user needs a name")));
  add(cli::Option("mqtt-password-file", Arg::required, "FILE",
                  "the user's password,\n"
                  "read from FILE (mode 0600, the service's or root's); never on\n"
                  "the command line, never logged",
                  set_text(m.password_file, "--mqtt-password-file needs a file name"))
          .offering(Offer::files));
  add(cli::Option("mqtt-tls-ca", Arg::required, "FILE",
                  "connect with TLS, the broker's\n"
                  "certificate and host name checked against the CAs in FILE",
                  set_text(m.tls_ca, "--mqtt-tls-ca needs a file name"))
          .offering(Offer::files));
  add(cli::Option("mqtt-prefix", Arg::required, "TOPIC",
                  "where the topics lie (default okavin/BUS,\n"
                  "BUS from --bus-name)",
                  [&m](const char* value) -> std::string {
                    if (!value || !topic_prefix(value))
                      return "--mqtt-prefix takes topic levels of printable characters, no + or #, none empty";
                    m.prefix = value;
                    return "";
                  }));
  add(cli::Option("mqtt-commands", Arg::none, "",
                  "take the operations from the set topics (off by\n"
                  "default; with it, the broker's access rules guard the line)",
                  set_flag(m.commands)));
  add(cli::Option("mqtt-discovery", Arg::optional, "PREFIX",
                  "tell Home Assistant of the bus and\n"
                  "its nodes, under PREFIX (default homeassistant)",
                  [&m](const char* value) -> std::string {
                    // A null value means the option stood alone and selects homeassistant. An
                    // empty value is refused by topic_prefix, so m.discovery is non-empty whenever
                    // discovery was asked for.
                    const std::string prefix = value ? value : "homeassistant";
                    if (!topic_prefix(prefix)) return "--mqtt-discovery= takes a topic prefix, such as homeassistant";
                    m.discovery = prefix;
                    return "";
                  }));
}

std::optional<std::string> check_mqtt_options(const service::ServeSettings& s) {
  const service::MqttSettings& m = s.mqtt;
  if (!m.enabled()) {
    // The port is not in this list because take_broker sets it only together with a host. --names
    // and --bus-name are not either: they may be given without a broker.
    if (!m.user.empty() || !m.password_file.empty() || !m.tls_ca.empty() || !m.prefix.empty() || m.commands ||
        !m.discovery.empty())
      return "the --mqtt-... options go with --mqtt HOST";
    return std::nullopt;
  }
  // A user without a password file passes; only the reverse is a clash.
  if (!m.password_file.empty() && m.user.empty()) return "--mqtt-password-file goes with --mqtt-user";
  return std::nullopt;
}

}  // namespace okavin
