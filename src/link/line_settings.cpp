#include "link/line_settings.hpp"

namespace okavin {

int baud_of(int SETP) {
  // Bits 7-5 of the parameter byte, in the order the PC serial service numbers its rates.
  static constexpr int kRates[8] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
  return kRates[(SETP >> 5) & 7];
}

}  // namespace okavin
