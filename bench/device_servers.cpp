// Check active through a serial device server: Debian's ser2net on 127.0.0.1, raw and
// telnet(rfc2217), in front of the simulator's pty, against the same sweep on the pty directly; each
// as a ratio to the PC's ideal.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "../tests/servers/ser2net.hpp"
#include "console/keyboard.hpp"
#include "console/screen.hpp"
#include "console/scripted_keys.hpp"
#include "link/bios_serial.hpp"
#include "link/line_settings.hpp"
#include "nodes/demo.hpp"
#include "nodes/pty_bus.hpp"
#include "operations/operations.hpp"
#include "operations/platform.hpp"

using namespace okavin;

namespace {

// Measures one route to the bus: `device` is either the pty's path or a "tcp:" or "rfc2217:"
// address. A port that fails to open gives a printed line instead of figures, and the caller goes
// on to its next row.
void sweep(const char* what, const std::string& device, int baud) {
  RealClock clock;
  PortOptions options;
  options.com1 = device;
  auto serial = make_bios_serial(options, clock, device_factory(clock));
  if (const std::string e = serial->open(0); !e.empty()) {
    std::printf("%s: %s\n", what, e.c_str());
    return;
  }
  LineSettings line;
  line.baud_choice = baud_choice(baud);
  line.parameter_byte = parameter_byte(line.baud_choice);
  // The line is set up before t0 is taken, so opening and configuring the port stay out of the
  // measured time.
  serial->bioscom(0, line.parameter_byte, 0);
  Screen screen;
  ScriptedKeys keys{clock};
  Keyboard keyboard{keys};
  Platform io{screen, keyboard, *serial, clock};
  const double ct = char_time(baud) / 1000;
  // At 9600 a character takes about 1.042 ms, so with 20 ms pauses this is 50 + 5100 + 1066.7,
  // about 6217 ms.
  const double ideal = 50 + 255.0 * check_active_pause(line.baud_choice) + 256 * 4 * ct;
  const auto t0 = std::chrono::steady_clock::now();
  check_active(io, line);
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("check active %-8s %5d baud: sweep %8.1f ms, ideal %8.1f ms, ratio %.4f\n", what, baud, wall, ideal,
              wall / ideal);
  std::printf("FIGURE\tcheck active sweep at %d, %s\t%.1f\t%.1f\tms\n", baud, what, wall, ideal);
}

}  // namespace

int main() {
  const std::string bin = test::find_ser2net();
  for (const int baud : {9600}) {
    PtyBus bus({.nodes = demo_nodes(), .turnaround = 2000, .baud = baud, .log_limit = 1000});
    sweep("pty", bus.slave_path(), baud);
    // Without ser2net the direct pty row still stands and the program ends with 0; a server that
    // is installed but does not start ends it with 1.
    if (bin.empty()) {
      std::printf("ser2net is not installed: no device server rows\n");
      continue;
    }
    // The server takes over the same slave path. The direct sweep's serial object is local to
    // sweep() and already destroyed here.
    test::Ser2net server(bus.slave_path(), std::to_string(baud) + "n81", "1200n81");
    if (!server.ready()) {
      std::printf("ser2net did not start: %s\n", server.log().c_str());
      return 1;
    }
    sweep("tcp:", "tcp:" + server.raw(), baud);
    sweep("rfc2217:", "rfc2217:" + server.rfc2217(), baud);
  }
  return 0;
}
