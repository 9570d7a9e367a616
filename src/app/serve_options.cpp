/*
 * Reads the arguments of the service one at a time into ServeSettings and DeviceOptions. Each
 * argument is first offered to take_device_option, and only what that does not know reaches the
 * chain of service options. A bad value ends the parse at once with a message and status 2. Rules
 * that involve two options wait until the loop is done, so the order on the command line does not
 * matter to them.
 */
#include "app/serve_options.hpp"

#include <cstdio>
#include <string>

namespace okavin {
namespace {

int usage_error(const std::string& message) {
  // Points to --help instead of printing the long text, so the message stays in view.
  std::fprintf(stderr, "okavin serve: %s\n(okavin serve --help shows the options)\n", message.c_str());
  return 2;
}

// [HOST:]PORT; an IPv6 host in brackets.
bool parse_listen(const std::string& text, service::ServeSettings& s) {
  // Without a colon the whole text is the port and the host keeps its present value.
  std::string host = s.http_host, port = text;
  const auto colon = text.rfind(':');
  // Splitting at the last colon leaves the inner ones of "[::1]:80" in the host half.
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) return false;
    if (host.front() == '[') {
      if (host.back() != ']') return false;
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      // "::1" would otherwise be read as the host ":" with port 1.
      return false;  // an IPv6 address needs its brackets
    }
  }
  const auto p = decimal(port, 0, 65535);
  if (!p) return false;
  // Nothing is stored before host and port have both passed, so a refusal changes no setting.
  s.http_host = host;
  s.http_port = static_cast<int>(*p);
  return true;
}

}  // namespace

const char* const kServeHelp =
    "usage: okavin serve [--http [HOST:]PORT] [--poll ADDR]... [--scan-every MINUTES]\n"
    "                    [--db FILE] [--keep DAYS] [--token-file FILE] [--port 1|2] [--baud RATE]\n"
    "                    [--retries N] [--max-clients N] [device options]\n"
    "\n"
    "Owns the line as its only master and serves the bus over HTTP (a page for a browser at /, JSON\n"
    "under /api/v1, server-sent events, Prometheus metrics) until SIGTERM or SIGINT.\n"
    "\n"
    "  --http [HOST:]PORT  where to listen (default 127.0.0.1:8470; port 0 picks a free one). An\n"
    "                      address that is not loopback needs --token-file, and every request the token\n"
    "  --poll ADDR         Polling data from ADDR (hexadecimal), refresh pass after refresh pass, its\n"
    "                      sweep again every 5 minutes; may be given more than once\n"
    "  --scan-every MIN    Check active at start and every MIN minutes, 1 to 10080 (default 60);\n"
    "                      0: only when a client asks\n"
    "  --db FILE           keep every pass's readings and every verdict in this SQLite file\n"
    "  --keep DAYS         with --db, prune rows older than DAYS days, 1 to 36500 (default: keep all)\n"
    "  --token-file FILE   the bearer token that every POST needs; created (32 random bytes in hex,\n"
    "                      mode 0600) when missing (default: $STATE_DIRECTORY/token, else\n"
    "                      ~/.local/state/okavin/token)\n"
    "  --port 1|2          the --com1 device (default) or the --com2 device\n"
    "  --baud RATE         1200, 2400, 4800 or 9600 (default 9600)\n"
    "  --retries N         up to N more looks at a one-node verdict that could not be judged, 0 to 10\n"
    "                      (default 2)\n"
    "  --max-clients N     HTTP connections served at once, 2 to 1024 (default 64)\n"
    "\n"
    "Device options: as for the console and the commands (okavin --help).\n";

// Returns 0 after the help, 2 after an error and nothing when the service should start. Settings
// read before an error stay written.
std::optional<int> parse_serve_options(ArgReader& args, service::ServeSettings& s, DeviceOptions& device) {
  while (!args.done()) {
    const std::string arg(args.next());
    // Answered as soon as it is reached: arguments after it are not looked at, while an error
    // before it has already ended the parse.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kServeHelp, stdout);
      return 0;
    }
    std::string error;
    // `continue` goes on with the next argument of the while loop; `break` leaves only the switch
    // and falls into the chain below.
    switch (take_device_option(arg, args, device, error)) {
      case Taken::yes: continue;
      case Taken::error: return usage_error(error);
      case Taken::no: break;
    }
    if (arg == "--http") {
      const auto v = args.value();
      if (!v || !parse_listen(*v, s)) return usage_error("--http takes [HOST:]PORT, such as 127.0.0.1:8470");
    } else if (arg == "--poll") {
      const auto v = args.value();
      // -1 stands for "no address", so a missing value, one of more than four characters and one
      // with a character that is not a hex digit all end in the same message. "1b" becomes 27.
      long address = -1;
      if (v && v->size() <= 4 && v->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
        address = std::stol(*v, nullptr, 16);
      if (address < 0 || address > 0xFFFF) return usage_error("--poll takes a hexadecimal node address, such as 1b");
      // Appends, so a repeated --poll adds a node and the order given is kept.
      s.polls.push_back(static_cast<int>(address));
    } else if (arg == "--scan-every") {
      const auto n = decimal(args.value(), 0, 10080);
      if (!n) return usage_error("--scan-every takes minutes from 0 to 10080");
      s.scan_every_min = static_cast<int>(*n);
    } else if (arg == "--db") {
      const auto v = args.value();
      if (!v) return usage_error("--db needs a file name");
      s.db = *v;
    } else if (arg == "--keep") {
      const auto n = decimal(args.value(), 1, 36500);
      if (!n) return usage_error("--keep takes days from 1 to 36500");
      s.keep_days = static_cast<int>(*n);
    } else if (arg == "--token-file") {
      const auto v = args.value();
      if (!v) return usage_error("--token-file needs a file name");
      s.token_file = *v;
    } else if (arg == "--port") {
      const auto n = decimal(args.value(), 1, 2);
      if (!n) return usage_error("--port takes 1 or 2");
      s.port = static_cast<int>(*n);
    } else if (arg == "--baud") {
      const auto n = decimal(args.value(), 1200, 9600);
      // The range alone would let 3000 through, so the four rates are compared one by one.
      if (!n || (*n != 1200 && *n != 2400 && *n != 4800 && *n != 9600))
        return usage_error("--baud takes 1200, 2400, 4800 or 9600");
      s.baud = static_cast<int>(*n);
    } else if (arg == "--retries") {
      const auto n = decimal(args.value(), 0, 10);
      if (!n) return usage_error("--retries takes a number from 0 to 10");
      s.retries = static_cast<int>(*n);
    } else if (arg == "--max-clients") {
      const auto n = decimal(args.value(), 2, 1024);
      if (!n) return usage_error("--max-clients takes a number from 2 to 1024");
      s.max_clients = static_cast<std::size_t>(*n);
    } else {
      return usage_error("unknown option " + arg);
    }
  }
  // --keep cannot set 0, so 0 here means it was not given.
  if (s.keep_days && s.db.empty()) return usage_error("--keep is for --db");
  // Done after the loop so that it overrides --retries wherever that stood.
  if (device.ports.fixed_pauses) s.retries = 0;  // the pauses as the PC had them: no second look
  // Clashes between device options can only be judged once all of them have been read.
  if (const auto clash = check_device_options(device)) return usage_error(*clash);
  return std::nullopt;
}

}  // namespace okavin
