#pragma once
// The PC serial port's line- and modem-status bits, as the kernel's UART registers name them. The
// high byte of every status word the serial service returns is the line status; bit 7 there is the
// service's own: a call that gave up (the register's FIFO-error bit is never reported).
#include <linux/serial_reg.h>

namespace okavin {

enum LineStatus : int {
  kDataReady = UART_LSR_DR,
  kOverrun = UART_LSR_OE,
  kParityError = UART_LSR_PE,
  kFramingError = UART_LSR_FE,
  kBreak = UART_LSR_BI,
  kHoldingEmpty = UART_LSR_THRE,
  kTransmitterEmpty = UART_LSR_TEMT,
  kTimedOut = 0x80,
};
inline constexpr int kReceiveErrors = kOverrun | kParityError | kFramingError | kBreak;

// The modem-status register's line levels (the low byte of the status word of an initialise).
enum ModemStatus : int {
  kClearToSend = UART_MSR_CTS,
  kDataSetReady = UART_MSR_DSR,
  kRingIndicator = UART_MSR_RI,
  kCarrierDetect = UART_MSR_DCD,
};

}  // namespace okavin
