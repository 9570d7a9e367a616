/*
 * Turns the device part of the command line into one DeviceOptions in two stages. First a table of
 * options is built, and each entry carries a function that checks its own value and writes it into
 * the struct. When the whole line has been read, a second function compares the stored fields and
 * refuses combinations that no single entry could see. In both stages a text means refusal;
 * acceptance is an empty string from an entry and no value from the cross-check. No device or file
 * is opened here, so a refusal leaves nothing to undo.
 */
#include "app/device_options.hpp"

#include "base/printable.hpp"
#include "link/line_settings.hpp"
#include "link/uart.hpp"

namespace okavin {

// The entries keep references into `out` and write through them when the command line is parsed,
// after this function has returned. `out` must therefore outlive the table and stay at the same
// address.
void add_device_options(std::vector<cli::Option>& table, DeviceOptions& out, int group) {
  using cli::Arg;
  using cli::Offer;
  using cli::set_flag;
  using cli::set_text;
  // A device named for a port: --demo then clashes with it.
  auto device_into = [&out](std::string& field, const char* refusal) {
    // `take` is made once, when the entry is built, and moved into the returned function, which
    // therefore does not depend on the parameters `field` and `refusal` itself.
    return [&out, take = set_text(field, refusal)](const char* value) {
      std::string refused = take(value);
      // The flag is needed because a port's text cannot tell a default from a typed value: `--com1
      // /dev/ttyS0` names the default device and must still clash with --demo.
      if (refused.empty()) out.com_given = true;
      return refused;
    };
  };
  // check_device_options tests for these same two prefixes in its own code, so a new kind of
  // device server has to be added there as well.
  const std::vector<std::string> device_prefixes = {"tcp:", "rfc2217:"};
  std::vector<cli::Option> options;
  options.push_back(cli::Option("com1", Arg::required, "DEV", "device for port 1 (default /dev/ttyS0)",
                                device_into(out.ports.com1, "--com1 needs a device"))
                        .offering(Offer::devices, device_prefixes));
  options.push_back(cli::Option("com2", Arg::required, "DEV",
                                "device for port 2 (default /dev/ttyS1)\n"
                                "DEV is a tty path (/dev/ttyUSB0, a pty), or a serial device server:\n"
                                "rfc2217:HOST:PORT, telnet with com port control (RFC 2217), sets the\n"
                                "baud rate chosen at start-up on the server's port; tcp:HOST:PORT, a\n"
                                "raw TCP stream, leaves the rate to the server's own setting\n"
                                "(IPv6 addresses in brackets: rfc2217:[::1]:2000)",
                                device_into(out.ports.com2, "--com2 needs a device"))
                        .offering(Offer::devices, device_prefixes));
  options.emplace_back("demo", Arg::none, "",
                       "both ports lead to a built-in simulated node bus (nodes 01 to 0C\n"
                       "and 1B) through a pseudo-terminal",
                       set_flag(out.demo));
  // The one flag has two readers: it is part of the serial service's port options, and
  // prepare_devices also starts the demo bus with it, so both sides agree on whether sent bytes
  // come back.
  options.emplace_back("echo", Arg::none, "",
                       "the bus adapter hears its own sending (an RS-485 adapter with its\n"
                       "receiver always on): every byte sent is expected back and taken off\n"
                       "the line; with --demo the demo bus echoes too",
                       set_flag(out.ports.echo));
  options.emplace_back("rs485", Arg::optional, "LIST",
                       "put a tty device into the kernel's RS-485 mode, RTS switching the\n"
                       "transceiver around each byte sent; LIST, comma-separated:\n"
                       "  rts-on-send=high|low  RTS while sending, the other level after\n"
                       "                        (default high)\n"
                       "  delay-before=MS       0 to 100 ms before sending (default 0)\n"
                       "  delay-after=MS        0 to 100 ms after sending (default 0)\n"
                       "  rx-during-tx          keep the receiver on while sending; the\n"
                       "                        console then hears itself: add --echo\n"
                       "the device's previous RS-485 settings are put back at the end",
                       [&out](const char* list) -> std::string {
                         // A null `list` means --rs485 stood alone and goes on as an empty list,
                         // which leaves every setting at its default. A list that is present but
                         // empty comes from `--rs485=` and is refused.
                         if (list && !*list) return "--rs485= needs settings after the =";
                         std::string error;
                         const auto settings = parse_rs485(list ? list : "", error);
                         if (!settings) return error;
                         out.ports.rs485 = settings;
                         return "";
                       });
  options.emplace_back("rx-timeout", Arg::required, "MS",
                       "receive time-out of the serial service in milliseconds, 1 to 60000\n"
                       "(default 100); never shorter than a node takes to begin a poll\n"
                       "reply and hand it all over at once (" +
                           std::to_string((whole_reply_wait(char_time(1200), kHandOverDelay) + 999) / 1000) +
                           " ms at 1200 baud)",
                       [&out](const char* value) -> std::string {
                         // The bounds are in milliseconds but the field holds microseconds: 100 is
                         // stored as 100000, and the largest value, 60000, becomes 60000000, which
                         // still fits a 32-bit int.
                         const auto ms = cli::decimal(value ? value : "", 1, 60000);
                         if (!ms) return "--rx-timeout needs milliseconds from 1 to 60000";
                         out.ports.rx_timeout = *ms * 1000;
                         return "";
                       });
  // Only the name is kept here. prepare_devices opens the file later and takes an empty name to
  // mean that no trace was asked for.
  options.push_back(cli::Option("trace", Arg::required, "FILE",
                                "append one line per frame and per receive run to FILE",
                                set_text(out.ports.trace_path, "--trace needs a file name"))
                        .offering(Offer::files));
  options.emplace_back("hand-over", Arg::required, "MS",
                       "how long the device may hold a byte back before it hands it over\n"
                       "(a device server, an adapter that sends replies in one piece), 0 to\n"
                       "1000: a probe waits that long for a reply under way; by default it is\n"
                       "learned from what the device hands over at once",
                       [&out](const char* value) -> std::string {
                         // Zero is a valid answer here: `!ms` asks whether a number was read, not
                         // whether it is zero, so `--hand-over 0` stores 0.
                         const auto ms = cli::decimal(value ? value : "", 0, 1000);
                         if (!ms) return "--hand-over needs milliseconds from 0 to 1000";
                         out.ports.hand_over = *ms * 1000;
                         return "";
                       });
  options.emplace_back("fixed-pauses", Arg::none, "",
                       "every pause between frames exactly its own length, as the console\n"
                       "always had them: never longer for a reply still coming in, and no\n"
                       "second look at a verdict that cannot be judged (at 1200 baud this\n"
                       "leaves no node judged)",
                       set_flag(out.ports.fixed_pauses));
  // The group is set in this one place, so an entry added above cannot miss it. The entries go
  // behind whatever the table already holds, in the order they were built.
  for (auto& o : options) {
    o.group = group;
    table.push_back(std::move(o));
  }
}

// Must run before prepare_devices, which overwrites both port names with the demo bus's path.
std::optional<std::string> check_device_options(const DeviceOptions& options) {
  if (options.demo && options.com_given)
    return "--demo brings its own ports; leave out --com1 and --com2";
  if (options.ports.rs485) {
    // Needs its own test, since under --demo the ports still hold their defaults at this point and
    // the prefix test below would let them pass.
    if (options.demo) return "--rs485 needs a serial port; the --demo bus is a pseudo-terminal, which has none";
    // One device server is enough to refuse: with `--rs485 --com2 tcp:host:2000` port 1 passes as
    // a tty path, and port 2 brings the message.
    for (const std::string* dev : {&options.ports.com1, &options.ports.com2}) {
      if (dev->rfind("tcp:", 0) == 0 || dev->rfind("rfc2217:", 0) == 0)
        return "--rs485 sets a serial port of this computer; " + printable(*dev, 120) + " is a device server's";
    }
  }
  return std::nullopt;
}

}  // namespace okavin
