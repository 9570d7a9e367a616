#pragma once
// What an operation found, told to its caller as it goes, beside what the screen shows. The commands
// turn it into lines, JSON and CSV rows; the console's menu passes the report that nobody reads (or
// the --log file, which takes the Polling data rows). Each call is made at the step where the screen
// shows the same thing, so the step lists stay as they are and say all that an operation does.
#include <array>
#include <span>
#include <string>

namespace okavin {

class Report {
 public:
  virtual ~Report() = default;
  // Check active: the answer test of the step whose frame went to `ndx` (1 to 255), and the six
  // status words it was made on. They judge the frame before it: the first frame to address 1 for
  // step 1, the frame to ndx - 1 after.
  virtual void step(int ndx, bool passed, std::span<const int> words) {}
  // Polling data, at the end of each refresh pass: the start address and the six cells of each of
  // the nine value places as they read now (" ERR! " for a node that failed the sweep).
  virtual void refreshed(int nd1, const std::array<std::string, 9>& shown) {}
  // Every other operation: the six status words of each probe frame as it goes out, to `address`
  // (Polling data's sweep sends eleven; the one-node operations one, whose answer test they are).
  virtual void probed(int address, std::span<const int> words) {}
};

// The report that listens to nothing.
Report& no_report();

}  // namespace okavin
