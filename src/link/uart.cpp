#include "link/uart.hpp"

#include <algorithm>
#include <cmath>

#include "link/line_settings.hpp"

namespace okavin {
namespace {
// Until the program initialises the port it is paced as the slowest rate the console offers.
constexpr int kDefaultBaud = 1200;
double char_time_of(int baud) { return 10.0 * 1e6 / baud; }
}  // namespace

Uart::Uart(Clock& clock, Micros rx_timeout, std::unique_ptr<Transport> transport, Opener reopen)
    : clock_(clock),
      rx_timeout_(rx_timeout),
      transport_(std::move(transport)),
      reopen_(std::move(reopen)),
      ct_(char_time_of(kDefaultBaud)) {
  last_reopen_ = clock_.now();
}

bool Uart::line_idle() const { return double(clock_.now()) > wire_end_ + kIdleMargin; }

void Uart::lose_transport() {
  transport_.reset();  // closes the device at once, so that it can be opened again
  last_reopen_ = clock_.now();
}

void Uart::try_reopen() {
  if (transport_ || !reopen_) return;
  Micros now = clock_.now();
  if (now - last_reopen_ < kReopenInterval) return;
  last_reopen_ = now;
  transport_ = reopen_();
  if (transport_ && baud_) transport_->set_rate(baud_);
}

void Uart::drain() {
  if (!transport_) return;
  std::vector<RxByte> got;
  IoResult r = transport_->read_ready(got);
  pending_.insert(pending_.end(), got.begin(), got.end());
  if (r == IoResult::gone) lose_transport();
}

// Everything that came in since the program last looked goes through the one-byte register.
void Uart::commit() {
  drain();
  for (const RxByte& b : pending_) {
    if (lsr_ & kDataReady) {
      lsr_ |= kOverrun;
    } else {
      rbr_ = b.value;
      lsr_ |= kDataReady | (b.errors & (kParityError | kFramingError | kBreak));
    }
  }
  pending_.clear();
}

// Reading the line status clears the error bits; data ready stays until the byte is taken.
int Uart::sample_line_status() {
  int lsr = lsr_ | kHoldingEmpty;
  if (line_idle()) lsr |= kTransmitterEmpty;
  lsr_ &= kDataReady;
  return lsr;
}

int Uart::initialise(int setp) {
  setp &= 0xFF;
  try_reopen();
  commit();
  int lsr = sample_line_status();
  if (setp != setp_) {
    // Only a new parameter byte touches the device: initialising again with the same one must not
    // flush or lose a byte.
    setp_ = setp;
    baud_ = baud_of(setp);
    ct_ = char_time_of(baud_);
    if (transport_) transport_->set_rate(baud_);
  }
  int msr = transport_ ? transport_->modem_status() : 0;
  if (!transport_) lsr |= kTimedOut;
  return (lsr << 8) | msr;
}

int Uart::send(int byte) {
  byte &= 0xFF;
  // The holding register is free once at most one byte is still shifting out.
  double free_at = wire_end_ - ct_;
  if (double(clock_.now()) < free_at) clock_.sleep_until(Micros(std::ceil(free_at)));
  try_reopen();
  commit();
  int lsr = sample_line_status();
  bool written = false;
  if (transport_) {
    IoResult r = transport_->write_byte(std::uint8_t(byte), clock_.now() + rx_timeout_);
    written = r == IoResult::ok;
    if (r == IoResult::gone) lose_transport();
  }
  if (!written) lsr |= kTimedOut;
  // The wire model runs on even when the device is dead, so a dead line keeps the frame's timing.
  wire_end_ = std::max(double(clock_.now()), wire_end_) + ct_;
  return (lsr << 8) | byte;
}

int Uart::receive() {
  if (lsr_ & kDataReady) {
    int word = ((lsr_ & kReceiveErrors) << 8) | rbr_;
    lsr_ = 0;
    return word;
  }
  // Bytes that reach us during a run of receives are taken one by one, as a tight loop on the port
  // would have taken them: no overrun however they were bunched by the device.
  Micros deadline = clock_.now() + rx_timeout_;
  for (;;) {
    if (pending_.empty()) drain();
    if (!pending_.empty()) {
      RxByte b = pending_.front();
      pending_.pop_front();
      return ((b.errors & kReceiveErrors) << 8) | b.value;
    }
    if (clock_.now() >= deadline) break;
    if (!transport_) {
      clock_.sleep_until(deadline);  // a dead line still takes the whole time-out
      break;
    }
    transport_->wait_readable(deadline);
  }
  return 0x8000;
}

}  // namespace okavin
