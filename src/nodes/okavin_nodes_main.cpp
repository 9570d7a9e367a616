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

#include "nodes/demo.hpp"
#include "nodes/node_list.hpp"
#include "nodes/pty_bus.hpp"

namespace {

const char kUsage[] =
    "usage: okavin-nodes [--nodes LIST] [--turnaround MS] [--burst] [--echo] [--link PATH]\n"
    "                    [--tty DEV] [--listen [HOST:]PORT] [--baud N] [--frame-gap MS] [--quiet]\n"
    "                    [--help] [--version]\n"
    "\n"
    "Simulates counter-and-relay nodes on a serial line. Creates a pty and prints the path of its\n"
    "slave side, for the console or any serial program to open; with --tty, serves the bus on a tty\n"
    "that exists already; with --listen, serves it over TCP (the console's tcp:HOST:PORT device) to\n"
    "every client at once, as stations share a wire: each hears every reply.\n"
    "\n"
    "  --nodes LIST        node addresses, hexadecimal, with ranges: 1-9,1b,42 (default 1-c,1b)\n"
    "  --turnaround MS     time from a frame's last byte to the reply (default 2)\n"
    "  --burst             deliver each reply in one piece, as USB adapters do (default: paced)\n"
    "  --echo              send every byte heard straight back as it is through, before any reply,\n"
    "                      as an RS-485 adapter that hears its own sending does (the console then\n"
    "                      needs --echo too)\n"
    "  --link PATH         also make a symbolic link to the pty at PATH (removed at the end)\n"
    "  --tty DEV           serve on the tty DEV instead (a USB adapter cross-wired to the console's,\n"
    "                      one end of a socat pty pair): raw 8N1 at --baud, modem lines ignored,\n"
    "                      its own settings put back at the end\n"
    "  --listen [HOST:]PORT  serve over TCP instead (HOST defaults to 127.0.0.1; port 0 picks one)\n"
    "  --baud N            the line rate on a tty and over TCP (default 9600); on a pty the program\n"
    "                      that opens it sets the rate\n"
    "  --frame-gap MS      a quiet line this long ends a frame cut short (default: 4 character\n"
    "                      times, at least 8 ms); longer lets a busy machine pause the console\n"
    "                      inside a frame without splitting it\n"
    "  --quiet             no bus monitor on standard error\n"
    "  --help, --version\n"
    "\n"
    "The bus monitor writes one line per frame heard: milliseconds, the bytes, and \"-> reply\" or\n"
    "\"(no answer: reason)\". Ends on SIGINT or SIGTERM, or when the tty of --tty hangs up.\n"
    "Example: okavin-nodes --link /tmp/okavin-bus &   then   okavin --com1 /tmp/okavin-bus\n";

[[noreturn]] void bad_usage(const std::string& what) {
  fprintf(stderr, "okavin-nodes: %s\n(okavin-nodes --help shows the options)\n", what.c_str());
  exit(2);
}

bool parse_int(const std::string& s, long lo, long hi, long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

struct Options {
  okavin::BusOptions bus;
  std::string link;
  std::string tty;
  bool listen = false;
  std::string host = "127.0.0.1";
  int port = 0;
  bool quiet = false;
};

Options parse(int argc, char** argv) {
  Options o;
  o.bus.nodes = okavin::demo_nodes();
  o.bus.log_limit = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
      has_value = true;
    }
    auto need = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) bad_usage(arg + " needs a value");
      return argv[++i];
    };
    long n = 0;
    if (arg == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (arg == "--version") {
      printf("okavin-nodes %s\n", OKAVIN_VERSION);
      exit(0);
    } else if (arg == "--nodes") {
      std::string error;
      if (!okavin::parse_node_list(need(), o.bus.nodes, error)) bad_usage(error);
    } else if (arg == "--turnaround") {
      const std::string v = need();
      if (!parse_int(v, 0, 10'000, n)) bad_usage("bad --turnaround \"" + v + "\" (milliseconds, 0 to 10000)");
      o.bus.turnaround = n * 1000;
    } else if (arg == "--burst" && !has_value) {
      o.bus.burst = true;
    } else if (arg == "--echo" && !has_value) {
      o.bus.echo = true;
    } else if (arg == "--quiet" && !has_value) {
      o.quiet = true;
    } else if (arg == "--link") {
      o.link = need();
      if (o.link.empty()) bad_usage("--link needs a path");
    } else if (arg == "--tty") {
      o.tty = need();
      if (o.tty.empty()) bad_usage("--tty needs a device");
    } else if (arg == "--baud") {
      const std::string v = need();
      if (!parse_int(v, 50, 4'000'000, n)) bad_usage("bad --baud \"" + v + "\"");
      o.bus.baud = static_cast<int>(n);
    } else if (arg == "--frame-gap") {
      const std::string v = need();
      if (!parse_int(v, 1, 10'000, n)) bad_usage("bad --frame-gap \"" + v + "\" (milliseconds, 1 to 10000)");
      o.bus.frame_gap = n * 1000;
    } else if (arg == "--listen") {
      const std::string v = need();
      const auto colon = v.rfind(':');
      std::string port = v;
      if (colon != std::string::npos) {
        o.host = v.substr(0, colon);
        port = v.substr(colon + 1);
        if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
          o.host = o.host.substr(1, o.host.size() - 2);
        if (o.host.empty()) bad_usage("bad --listen \"" + v + "\" (want [HOST:]PORT)");
      }
      if (!parse_int(port, 0, 65535, n)) bad_usage("bad --listen \"" + v + "\" (want [HOST:]PORT)");
      o.port = static_cast<int>(n);
      o.listen = true;
    } else {
      bad_usage("unknown option \"" + std::string(argv[i]) + "\"");
    }
  }
  if (o.listen && !o.link.empty()) bad_usage("--link goes with the pty, not with --listen");
  if (!o.tty.empty() && !o.link.empty()) bad_usage("--link goes with the pty, not with --tty");
  if (!o.tty.empty() && o.listen) bad_usage("--tty and --listen are two places to serve: take one");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);

  // The signals are taken by sigwait below; the bus's thread, started after this, never sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  okavin::MonitorFn monitor;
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
      return 2;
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
    return 1;
  }
  fflush(stdout);

  // A signal ends the program; so does a tty that hung up, looked at a few times a second.
  const timespec tick{0, 200'000'000};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &tick) >= 0) break;
    if (errno != EAGAIN && errno != EINTR) break;
    if (tty && tty->gone()) {
      fprintf(stderr, "okavin-nodes: %s: hung up\n", o.tty.c_str());
      return 1;
    }
  }
  pty.reset();  // stops the bus and removes the link
  tty.reset();  // puts the tty's settings back
  tcp.reset();
  return 0;
}
