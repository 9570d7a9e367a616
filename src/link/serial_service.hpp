#pragma once
// The PC serial service by port index, as the console knows it: a port opened, its three calls, and
// whether its device went away. The operations' view of the line beside it (pauses that watch the
// line, what it has shown) is link/line_view.hpp; a SerialLine is both.
#include <string>

#include "link/line_view.hpp"

namespace okavin {

class SerialService {
 public:
  virtual ~SerialService() = default;
  // Opens the device that port index `port_index` (0 or 1) stands for. Empty on success, otherwise a short
  // reason for the operator that names the device ("/dev/ttyS0: permission denied ...").
  virtual std::string open(int port_index) = 0;
  // function 0 initialise with parameter byte, 1 send one byte, 2 receive one byte; returns the
  // status word (line status << 8 | byte).
  virtual int bioscom(int function, int byte, int port_index) = 0;
  // True when the device of `port_index` has gone away since it was last opened, even if it came back:
  // a command that saw this cannot vouch for what it sent.
  virtual bool lost(int port_index) const = 0;
  // The program is about to wait: for a key (`for_key`), or in a pause. A moment for slow work that
  // must not fall between two bytes of a frame (the trace is written here).
  virtual void about_to_wait(bool for_key) = 0;
  // The operator has just been heard (a key was read): what follows starts an operation, so a device
  // that went away is looked for again at the next call rather than after the reopen interval.
  virtual void operation_starts() = 0;
};

// The serial service and the view of its line, as one device factory makes them.
class SerialLine : public SerialService, public LineView {};

}  // namespace okavin
