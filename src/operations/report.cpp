#include "operations/report.hpp"

namespace okavin {

Report& no_report() {
  static Report none;
  return none;
}

}  // namespace okavin
