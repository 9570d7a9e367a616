// okavin-nodes: the simulated node bus as a program of its own, behind a pty, on a tty or on a TCP port.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/command_line.hpp"
#include "base/exit_status.hpp"
#include "nodes/demo.hpp"
#include "nodes/node_list.hpp"
#include "nodes/pty_bus.hpp"

namespace {

using okavin::cli::Arg;
using okavin::cli::Offer;
using okavin::cli::Option;

// Printed by --help between the usage and the option list, as it stands and not through cli::wrap,
// so the line breaks are kept by hand.
constexpr const char* kAbout =
    "Simulates counter-and-relay nodes on a serial line. Creates a pty and prints the path of its\n"
    "slave side, for the console or any serial program to open; with --tty, serves the bus on a tty\n"
    "that exists already; with --listen, serves it over TCP (the console's tcp:HOST:PORT device) to\n"
    "every client at once, as stations share a wire: each hears every reply.\n";

constexpr const char* kMonitorHelp =
    "The bus monitor writes one line per frame heard: milliseconds, the bytes, and \"-> reply\" or\n"
    "\"(no answer: reason)\". Ends on SIGINT or SIGTERM, or when the tty of --tty hangs up.\n"
    "Example: okavin-nodes --link /tmp/okavin-bus &   then   okavin --com1 /tmp/okavin-bus\n";

constexpr std::size_t kHelpColumn = 22;
// "usage: okavin-nodes" is 19 characters and a space follows, hence 20; a longer program name
// would need a new value.
constexpr std::size_t kUsageIndent = 20;  // under the first option after "usage: okavin-nodes"

// What parse() settles and main() acts on. A non-empty tty selects the tty, listen selects TCP,
// and with neither the bus gets a pty. An empty link means that no symbolic link is made.
struct Options {
  okavin::BusOptions bus;
  std::string link;
  std::string tty;
  // A flag of its own, because port 0 is a valid request (any free port) and so can't stand for
  // "no --listen".
  bool listen = false;
  std::string host = "127.0.0.1";
  int port = 0;
  bool quiet = false;
};

// Kept apart from Options because each of these ends the program inside parse(); main() never sees
// them.
struct Asked {
  bool help = false;
  bool version = false;
  bool completion = false;
};

// The handlers keep references to `o` and `asked`, so both must outlive the table. A handler
// stores its value and returns an empty string, or returns the line to show the operator.
std::vector<Option> option_table(Options& o, Asked& asked) {
  using okavin::cli::set_flag;
  using okavin::cli::set_text;
  std::vector<Option> table;
  table.emplace_back("nodes", Arg::required, "LIST",
                     "node addresses, hexadecimal, with ranges: 1-9,1b,42 (default 1-c,1b)",
                     [&o](const char* value) -> std::string {
                       // Tested before the value becomes a std::string, which must not be built
                       // from a null pointer. The other handlers that take a value start the same
                       // way.
                       if (!value) return "--nodes needs a value";
                       std::string error;
                       return okavin::parse_node_list(value, o.bus.nodes, error) ? "" : error;
                     });
  table.emplace_back("turnaround", Arg::required, "MS", "time from a frame's last byte to the reply (default 2)",
                     [&o](const char* value) -> std::string {
                       if (!value) return "--turnaround needs a value";
                       const auto ms = okavin::cli::decimal(value, 0, 10'000);
                       if (!ms) return "bad --turnaround \"" + std::string(value) + "\" (milliseconds, 0 to 10000)";
                       // The bus counts in microseconds: --turnaround 2 stores 2000, and the upper
                       // limit of 10000 stores 10,000,000.
                       o.bus.turnaround = *ms * 1000;
                       return "";
                     });
  table.emplace_back("burst", Arg::none, "",
                     "deliver each reply in one piece, as USB adapters do (default: paced)", set_flag(o.bus.burst));
  table.emplace_back("no-wire", Arg::none, "",
                     "answer as soon as a frame's last byte is read, with no wire between the\n"
                     "port and the nodes: a reply begins before the frame could have left a\n"
                     "real line (with --burst, it is written whole at once)",
                     set_flag(o.bus.no_wire));
  table.emplace_back("echo", Arg::none, "",
                     "send every byte heard straight back as it is through, before any reply,\n"
                     "as an RS-485 adapter that hears its own sending does (the console then\n"
                     "needs --echo too)",
                     set_flag(o.bus.echo));
  table.push_back(Option("link", Arg::required, "PATH",
                         "also make a symbolic link to the pty at PATH (removed at the end)",
                         set_text(o.link, "--link needs a path"))
                      .offering(Offer::files));
  table.push_back(Option("tty", Arg::required, "DEV",
                         "serve on the tty DEV instead (a USB adapter cross-wired to the console's,\n"
                         "one end of a socat pty pair): raw 8N1 at --baud, modem lines ignored,\n"
                         "its own settings put back at the end",
                         set_text(o.tty, "--tty needs a device"))
                      .offering(Offer::devices));
  table.emplace_back("listen", Arg::required, "[HOST:]PORT",
                     "serve over TCP instead (HOST defaults to 127.0.0.1; port 0 picks one)",
                     [&o](const char* value) -> std::string {
                       if (!value) return "--listen needs a value";
                       const std::string v = value;
                       std::string bad = "bad --listen \"" + v + "\" (want [HOST:]PORT)";
                       // The last colon divides host from port, so an IPv6 address in brackets
                       // keeps its own: "[::1]:5000" gives "[::1]" and "5000". With no colon the
                       // whole text is the port and the host stays as it was.
                       const auto colon = v.rfind(':');
                       std::string port = v;
                       if (colon != std::string::npos) {
                         o.host = v.substr(0, colon);
                         port = v.substr(colon + 1);
                         // The brackets only mark where the address ends, and getaddrinfo wants it
                         // without them: "[::1]" becomes "::1". TcpBus puts them back in the
                         // address it reports.
                         if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
                           o.host = o.host.substr(1, o.host.size() - 2);
                         // ":5000" is refused: the default host stands in only when the colon is
                         // left out as well.
                         if (o.host.empty()) return bad;
                       }
                       const auto n = okavin::cli::decimal(port, 0, 65535);
                       if (!n) return bad;
                       o.port = static_cast<int>(*n);
                       o.listen = true;
                       return "";
                     });
  table.emplace_back("baud", Arg::required, "N",
                     "the line rate on a tty and over TCP (default 9600); on a pty the program\n"
                     "that opens it sets the rate",
                     [&o](const char* value) -> std::string {
                       if (!value) return "--baud needs a value";
                       // Only a rough range. Within it, a rate that tty_speed does not know is
                       // refused later by TtyBus, while PtyBus starts its line at 9600 instead.
                       const auto n = okavin::cli::decimal(value, 50, 4'000'000);
                       if (!n) return "bad --baud \"" + std::string(value) + "\"";
                       o.bus.baud = static_cast<int>(*n);
                       return "";
                     });
  table.emplace_back("frame-gap", Arg::required, "MS",
                     "a quiet line this long ends a frame cut short (default: 4 character\n"
                     "times, at least 8 ms); longer lets a busy machine pause the console\n"
                     "inside a frame without splitting it",
                     [&o](const char* value) -> std::string {
                       if (!value) return "--frame-gap needs a value";
                       const auto n = okavin::cli::decimal(value, 1, 10'000);
                       if (!n) return "bad --frame-gap \"" + std::string(value) + "\" (milliseconds, 1 to 10000)";
                       o.bus.frame_gap = *n * 1000;
                       return "";
                     });
  table.emplace_back("quiet", Arg::none, "", "no bus monitor on standard error", set_flag(o.quiet));
  table.emplace_back("help", Arg::none, "", "show this help and exit", set_flag(asked.help));
  table.emplace_back("version", Arg::none, "", "show the version and exit", set_flag(asked.version));
  // For the shell completion: the options, read from here instead of written twice.
  table.push_back(Option("completion", Arg::none, "", "", set_flag(asked.completion)).unlisted());
  return table;
}

// Called only while the options are read, before any bus exists, so exit() leaves no link or tty
// settings behind to undo.
[[noreturn]] void bad_usage(const std::string& what) {
  fprintf(stderr, "okavin-nodes: %s\n(okavin-nodes --help shows the options)\n", what.c_str());
  exit(okavin::kUsageError);
}

// Requests for information are answered before errors are looked at, so a --help that was read
// wins over a mistake on the same command line. Of several requests the first tested wins:
// --version, then --completion, then --help.
Options parse(int argc, char** argv) {
  Options o;
  // Set before parsing so that --nodes replaces it. These 13 nodes are the "1-c,1b" that the help
  // text gives as the default; change both together.
  o.bus.nodes = okavin::demo_nodes();
  o.bus.log_limit = 1000;
  Asked asked;
  const std::vector<Option> table = option_table(o, asked);
  // The handlers fill `o` and `asked` during this call, so neither is worth reading earlier.
  const okavin::cli::Parsed parsed = okavin::cli::parse(argc, argv, table);
  if (asked.version) {
    printf("okavin-nodes %s\n", OKAVIN_VERSION);
    exit(okavin::kExitDone);
  }
  if (asked.completion) {
    fputs(okavin::cli::completion_lines(table).c_str(), stdout);
    exit(okavin::kExitDone);
  }
  if (asked.help) {
    auto every = [](const Option&) { return true; };
    fputs(okavin::cli::wrap("usage: okavin-nodes", okavin::cli::usage_items(table, every), kUsageIndent).c_str(),
          stdout);
    printf("\n%s\n", kAbout);
    fputs(okavin::cli::help_lines(table, every, kHelpColumn).c_str(), stdout);
    printf("\n%s", kMonitorHelp);
    exit(okavin::kExitDone);
  }
  if (!parsed.error.empty()) bad_usage(parsed.error);
  if (!parsed.operands.empty()) bad_usage("\"" + parsed.operands.front() + "\" is no option (okavin-nodes takes no operands)");
  // Tested once everything is read, so the order of the options doesn't matter. main() relies on
  // these three tests: given both --tty and --listen it would start two buses, and a --link
  // without a pty would be ignored in silence.
  if (o.listen && !o.link.empty()) bad_usage("--link goes with the pty, not with --listen");
  if (!o.tty.empty() && !o.link.empty()) bad_usage("--link goes with the pty, not with --tty");
  if (!o.tty.empty() && o.listen) bad_usage("--tty and --listen are two places to serve: take one");
  return o;
}

}  // namespace

// Starts one bus, prints where to reach it, then sleeps while the bus's own thread does the work.
// The exit status tells the endings apart: done after a signal, a usage error for a tty that can't
// be served, a device fault for a failed pty or socket or a tty that hung up.
int main(int argc, char** argv) {
  Options o = parse(argc, argv);

  // The signals are taken by sigwait below; the bus's thread, started after this, never sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  // Must come before a bus is built, since a thread inherits the mask of the one that starts it.
  // Unblocked, these signals would kill the process at once, leaving the link in place and the tty
  // in raw mode.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a TCP client that has closed then fails with EPIPE instead of ending the program.
  signal(SIGPIPE, SIG_IGN);

  okavin::MonitorFn monitor;
  // Runs on the bus's thread. It writes to standard error so that standard output carries nothing
  // but the path or address.
  if (!o.quiet) monitor = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };

  std::unique_ptr<okavin::PtyBus> pty;
  std::unique_ptr<okavin::TtyBus> tty;
  std::unique_ptr<okavin::TcpBus> tcp;
  if (!o.tty.empty()) {
    // A device that will not serve is the operator's to fix, like a bad option.
    try {
      tty = std::make_unique<okavin::TtyBus>(o.bus, o.tty, monitor);
    } catch (const std::exception& e) {
      fprintf(stderr, "okavin-nodes: %s\n", e.what());
      return okavin::kUsageError;
    }
    printf("%s\n", tty->path().c_str());
  }
  try {
    if (o.listen) {
      tcp = std::make_unique<okavin::TcpBus>(o.bus, o.host, o.port, monitor);
      printf("%s\n", tcp->address().c_str());
    } else if (!tty) {
      pty = std::make_unique<okavin::PtyBus>(o.bus, o.link, monitor);
      printf("%s\n", pty->slave_path().c_str());
    }
  } catch (const std::exception& e) {
    fprintf(stderr, "okavin-nodes: %s\n", e.what());
    return okavin::kExitDeviceFault;
  }
  // Into a pipe or file, stdout is buffered in full, and the program now waits for as long as it
  // runs: a script reading the path would get nothing until the end.
  fflush(stdout);

  // A signal ends the program; so does a tty that hung up, looked at a few times a second.
  const timespec tick{0, 200'000'000};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &tick) >= 0) break;
    // EAGAIN is the tick running out and EINTR an interrupted wait; after another error the wait
    // would fail again at once, so the loop ends instead of spinning.
    if (errno != EAGAIN && errno != EINTR) break;
    // Only a tty can be gone: a pty's slave may be closed and opened again. The flag is atomic, so
    // it is read here without the bus's lock.
    if (tty && tty->gone()) {
      fprintf(stderr, "okavin-nodes: %s: hung up\n", o.tty.c_str());
      // The unique_ptr still destroys the tty bus on this return, which stops its thread.
      return okavin::kExitDeviceFault;
    }
  }
  // At most one of the three is set; reset() on the others does nothing.
  pty.reset();  // stops the bus and removes the link
  tty.reset();  // puts the tty's settings back
  tcp.reset();
  return okavin::kExitDone;
}
