/*
 * Turns the gateway's command-line options into a ModbusSettings and checks them against each
 * other. Each table entry carries a callback that stores its value as the option is read and
 * returns an empty string, or the message of a usage error. Clashes between options wait for
 * check_modbus_options, once all are read, so their order on the command line does not matter.
 */
#include "app/modbus_options.hpp"

namespace okavin {

// The callbacks keep a reference to `out`, so it must outlive the table.
void add_modbus_options(std::vector<cli::Option>& table, service::ModbusSettings& out, int group) {
  using cli::Arg;
  // Written --modbus=PORT when a value is given: a word after a bare --modbus is an operand.
  table.push_back(cli::Option("modbus", Arg::optional, "[HOST:]PORT",
                              "a Modbus TCP gateway: the unit\n"
                              "identifier is the node address, 1 to 247 (default\n"
                              "127.0.0.1:1502; port 0 picks a free one); off loopback only\n"
                              "with --modbus-allow",
                              [&out](const char* value) -> std::string {
                                out.on = true;
                                // A bare --modbus gives a null value: the gateway is on, and host
                                // and port stay as `out` already holds them.
                                if (!value || cli::listen_address(value, out.host, out.port)) return "";
                                return "--modbus takes [HOST:]PORT after =, such as --modbus=0.0.0.0:502";
                              })
                      .in_group(group));
  table.push_back(cli::Option("modbus-allow", Arg::required, "ADDR/NET",
                              "Modbus clients served besides this machine's, such as\n"
                              "192.168.4.0/24 or one address; may be given more than once",
                              [&out](const char* value) -> std::string {
                                const auto net = parse_peer_net(value ? value : "");
                                if (!net) return "--modbus-allow takes an address or ADDR/BITS, such as 192.168.4.0/24";
                                // Appended, not replaced: giving the option twice leaves two
                                // entries in `allow`.
                                out.allow.push_back(*net);
                                return "";
                              })
                      .in_group(group));
  table.push_back(cli::Option("modbus-writes", Arg::none, "",
                              "the gateway takes writes (the relay, reset, preset, divider);\n"
                              "without it every write is refused",
                              cli::set_flag(out.writes))
                      .in_group(group));
}

std::optional<std::string> check_modbus_options(const service::ModbusSettings& settings) {
  // With both --modbus-allow and --modbus-writes but no --modbus, only this first clash is told.
  if (!settings.on && !settings.allow.empty()) return "--modbus-allow goes with --modbus";
  if (!settings.on && settings.writes) return "--modbus-writes goes with --modbus";
  return std::nullopt;
}

}  // namespace okavin
