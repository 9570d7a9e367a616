#pragma once
// Scan's one line on a terminal: where the sweep is, how long it has run and has still to run.
// Drawn while the operation waits anyway, never between the sends of a frame, and at most five
// times a second.
#include <cstdio>
#include <functional>
#include <utility>

#include "base/clock.hpp"

namespace okavin {

class ProgressLine {
 public:
  // `steps` tells how far the sweep has come: the address of its last step, 0 before the first.
  // Nothing is drawn without a terminal (`to` null).
  ProgressLine(std::FILE* to, Clock& clock, std::function<int()> steps)
      : to_(to), clock_(clock), steps_(std::move(steps)), start_(clock.now()) {}
  void draw();
  // Takes the line away, when it was drawn.
  void clear();

 private:
  std::FILE* to_;
  Clock& clock_;
  std::function<int()> steps_;
  Micros start_;
  Micros last_ = 0;
  bool drawn_ = false;
};

}  // namespace okavin
