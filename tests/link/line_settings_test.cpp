/*
 * Checks port numbering and that each baud choice survives encoding into the parameter byte and
 * back.
 */
#include "link/line_settings.hpp"

#include <gtest/gtest.h>

namespace okavin {
namespace {

TEST(LineSettings, PortIndexParameterByteAndBaud) {
  EXPECT_EQ(port_index(1), 0);
  EXPECT_EQ(port_index(2), 1);
  // Zero is accepted and shares port 2's index.
  EXPECT_EQ(port_index(0), 1);
  const int baud[] = {1200, 2400, 4800, 9600};
  for (int baud_choice = 0; baud_choice < 4; ++baud_choice) {
    int parameter = parameter_byte(baud_choice);
    EXPECT_EQ(parameter & 0x1F, 0x03) << "8 data bits, no parity, 1 stop bit";
    EXPECT_EQ(baud_of(parameter), baud[baud_choice]);
  }
  EXPECT_EQ(parameter_byte(0), 0x83);
  EXPECT_EQ(parameter_byte(3), 0xE3);
  // The top three bits select the rate: 0 and 3 here, below the 4 to 7 that parameter_byte yields.
  EXPECT_EQ(baud_of(0x03), 110);
  EXPECT_EQ(baud_of(0x63), 600);
}

}  // namespace
}  // namespace okavin
