#include "link/line_settings.hpp"

namespace okavin {

int baud_of(int parameter_byte) {
  // Bits 7-5 of the parameter byte, in the order the PC serial service numbers its rates.
  static constexpr int kRates[8] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
  return kRates[(parameter_byte >> 5) & 7];
}

LineFormat line_format_of(int parameter_byte) {
  LineFormat f;
  f.baud = baud_of(parameter_byte);
  f.data_bits = 5 + (parameter_byte & 3);
  switch ((parameter_byte >> 3) & 3) {
    case 1: f.parity = Parity::odd; break;
    case 3: f.parity = Parity::even; break;
    default: f.parity = Parity::none; break;
  }
  f.stop_bits = (parameter_byte & 4) ? 2 : 1;
  return f;
}

}  // namespace okavin
