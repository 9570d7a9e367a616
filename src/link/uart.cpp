#include "link/uart.hpp"

#include <algorithm>
#include <cmath>

#include "base/stop.hpp"
#include "link/line_settings.hpp"

namespace okavin {
namespace {
// Until the program initialises the port it is paced as the slowest rate the console offers.
constexpr int kDefaultBaud = 1200;
}  // namespace

Uart::Uart(Clock& clock, Micros rx_timeout, std::unique_ptr<Transport> transport, Opener reopen)
    : clock_(clock),
      rx_timeout_(rx_timeout),
      transport_(std::move(transport)),
      quiet_(clock.now()),
      reopen_(std::move(reopen)),
      ct_(okavin::char_time(kDefaultBaud)),
      echoes_([this] { return line_idle(); }) {
  retry_.trying(clock_.now());  // the first open was one
}

// Bunches the device held back go to the ledger, which tells afterwards what came before a probe but
// was handed over after it.
void Uart::learn_holding(int together, double window, Micros handed) {
  if (const auto came_by = quiet_.handed_together(together, window, handed)) ledger_.held_back(*came_by, handed);
}

void Uart::sync_quiet() {
  const Micros ct = Micros(std::ceil(ct_));
  quiet_.set_line(ct_, transport_ ? transport_->arrival_delay(ct) : 0);
}

// A receive begins as the poll frame's last byte is handed over, two character times before it has
// left the wire.
Micros whole_reply_wait(double char_time, Micros arrival_delay) {
  return (kLongestReply + 2) * Micros(std::ceil(char_time)) + kTurnaroundAllowance + arrival_delay;
}

Micros Uart::receive_timeout() const {
  const Micros ct = Micros(std::ceil(ct_));
  return std::max(rx_timeout_, whole_reply_wait(ct_, transport_ ? transport_->arrival_delay(ct) : 0));
}

bool Uart::watch(Micros deadline, bool until_bytes) {
  const double before = last_arrival_;
  for (;;) {
    drain();
    if (until_bytes && last_arrival_ != before) return true;
    if (clock_.now() >= deadline || stop_pending()) return last_arrival_ != before;
    if (transport_) {
      transport_->wait_readable(slice_end(clock_, deadline));
    } else {
      clock_.sleep_until(slice_end(clock_, deadline));
    }
  }
}

Micros Uart::ready_at(PauseEnd end, Micros pause_end) {
  sync_quiet();
  const auto& frames = ledger_.frames();
  return quiet_.ready_at(end, pause_end, frames.empty() ? nullptr : &frames.back(), wire_end_,
                         ledger_.last_frame_answered());
}

Micros Uart::longest_wait() {
  sync_quiet();
  return quiet_.longest_wait();
}

void Uart::discard_input() {
  drain();
  pending_.clear();
  lsr_ = 0;
}

bool Uart::line_idle() const { return double(clock_.now()) > wire_end_ + kIdleMargin; }

void Uart::expect_echo(EchoReport report) {
  echo_ = true;
  echo_report_ = std::move(report);
}

void Uart::watch_for_echo(EchoReport report) { echo_report_ = std::move(report); }

void Uart::settle(bool wait) {
  // With echo expected, until the time-out of the last one awaited; without, while a frame's echo is
  // on its way, past the idle margin after the last frame. Read as the bytes come, as a receive would,
  // so that a device that cannot tell when a byte arrived has it read at about that moment.
  if (!wait || (!echoes_.awaiting() && !watch_.midway())) {
    if (transport_) drain();
    return;
  }
  double end = wire_end_ + kIdleMargin;
  if (echoes_.awaiting()) end = std::max(end, double(echoes_.last_deadline()));
  const Micros until = Micros(std::ceil(end)) + 1;
  while (transport_) {
    drain();
    if (clock_.now() >= until || stop_pending()) break;
    transport_->wait_readable(slice_end(clock_, until));
  }
}

void Uart::lose_transport() {
  transport_.reset();  // closes the device at once, so that it can be opened again
  ++losses_;
  retry_.went_away(clock_.now());
  echoes_.forget();  // whatever was on its way back went with the device
}

// The device went away behind a transport that connects again by itself.
void Uart::lost_stream() {
  ++losses_;
  echoes_.forget();
}

void Uart::retry_now() {
  retry_.ask_now();
  if (transport_) transport_->retry_now();
}

void Uart::try_reopen() {
  if (transport_ || !reopen_) return;
  const Micros now = clock_.now();
  if (!retry_.due(now)) return;
  retry_.trying(now);
  transport_ = reopen_();
  if (transport_ && parameter_byte_ >= 0) transport_->set_format(line_format_of(parameter_byte_));
}

// What does not fit in the store is lost with an overrun, as a byte that finds the register full is.
void Uart::hold(const RxByte& b) {
  if (pending_.size() < kPendingBytes) {
    pending_.push_back(b);
  } else {
    lsr_ |= kOverrun;
  }
}

void Uart::drain() {
  if (!transport_) return;
  sync_quiet();
  got_.clear();
  const Micros looked = clock_.now();
  IoResult r = transport_->read_ready(got_, kPendingBytes);
  const Micros read = got_.empty() ? looked : clock_.now();
  int together = 0;  // bytes of this read that the device handed over within `window`
  Micros stamp = 0;  // the moment a device that stamps its bytes handed the last of them over
  for (const RxByte& b : got_) {
    // A byte the device stamped came at that moment. One without a stamp came after the last look
    // began and before this one ended; it may have waited in the device since, in time for any echo
    // still awaited.
    if (b.at) echoes_.expire(b.at, echo_report_);
    const Micros latest = b.at ? b.at : read;
    // The watch sees every byte, echo or not, as it came: with echo expected it tells that the line
    // does echo; without, that it should have been expected.
    if (watch_.arrived(b, latest, b.at != 0)) {
      if (echo_) echo_seen_ = true;
      else report({EchoFault::Kind::unexpected, latest, watch_.echoed(), 0});
    }
    if (echoes_.take(b, b.at ? b.at : last_look_, latest, ct_, echo_seen_, echo_report_)) continue;
    quiet_.heard(double(latest), ledger_.frames().empty() ? nullptr : &ledger_.frames().back(), wire_end_);
    last_arrival_ = std::max(last_arrival_, double(latest));
    ledger_.arrived(double(latest), b.value);
    if (b.at) {
      if (together > 0 && double(b.at - stamp) >= ct_ / 2) {
        learn_holding(together, 0, stamp);  // a bunch the device stamped with one moment is over
        together = 0;
      }
      stamp = b.at;
    }
    ++together;
    hold(b);
  }
  // The last bunch: stamped bytes at their moment; unstamped ones came after the last look began and
  // before this read ended.
  if (together > 0) {
    if (stamp) learn_holding(together, 0, stamp);
    else learn_holding(together, double(read - last_look_), read);
  }
  last_look_ = looked;
  // Everything that arrived before this look began has been read: an echo still awaited past its
  // time-out is missing.
  echoes_.expire(looked, echo_report_);
  if (r == IoResult::gone) lose_transport();
  if (r == IoResult::reconnecting) lost_stream();
}

void Uart::report(const EchoFault& fault) {
  if (echo_report_) echo_report_(fault);
}

// Everything that came in since the program last looked goes through the one-byte register.
void Uart::commit() {
  drain();
  for (const RxByte& b : pending_) {
    if (lsr_ & kDataReady) {
      lsr_ |= kOverrun;
    } else {
      rbr_ = b.value;
      lsr_ |= kDataReady | (b.errors & kReceiveErrors);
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

int Uart::initialise(int parameter_byte) {
  parameter_byte &= 0xFF;
  try_reopen();
  commit();
  int lsr = sample_line_status();
  if (parameter_byte != parameter_byte_) {
    // Only a new parameter byte touches the device: initialising again with the same one must not
    // flush or lose a byte.
    parameter_byte_ = parameter_byte;
    baud_ = baud_of(parameter_byte);
    ct_ = okavin::char_time(baud_);
    if (transport_) transport_->set_format(line_format_of(parameter_byte));
  }
  int msr = transport_ ? transport_->modem_status() : 0;
  if (!transport_) lsr |= kTimedOut;
  return (lsr << 8) | msr;
}

// Hands one byte to the device. One that does not take it is waited for up to the time-out, a slice
// at a time.
bool Uart::write(std::uint8_t byte) {
  if (!transport_) return false;
  const Micros deadline = clock_.now() + rx_timeout_;
  IoResult r;
  for (;;) {
    const Micros slice = slice_end(clock_, deadline);
    r = transport_->write_byte(byte, slice);
    // A transport that gives up before its slice is over has given up for good.
    if (r != IoResult::timeout || clock_.now() < slice || slice >= deadline || stop_pending()) break;
  }
  if (r == IoResult::gone) lose_transport();
  if (r == IoResult::reconnecting) lost_stream();
  return r == IoResult::ok;
}

int Uart::send(int byte) {
  byte &= 0xFF;
  // The holding register is free once at most one byte is still shifting out.
  double free_at = wire_end_ - ct_;
  if (double(clock_.now()) < free_at) clock_.sleep_until(Micros(std::ceil(free_at)));
  const bool starts_frame = line_idle();
  try_reopen();
  commit();
  int lsr = sample_line_status();
  const Micros handed = clock_.now();
  bool written = write(std::uint8_t(byte));
  // A device that went away while the program waited for the operator (unplugged and plugged in
  // again) is found at the first send of the operation: it is opened again at once, and the byte goes
  // to it, so that the operation's first frame is not cut.
  if (!transport_ && retry_.asked()) {
    try_reopen();
    written = write(std::uint8_t(byte));
  }
  if (!written) lsr |= kTimedOut;
  // The wire model runs on even when the device is dead, so a dead line keeps the frame's timing.
  wire_end_ = std::max(double(clock_.now()), wire_end_) + ct_;
  ledger_.sent(handed, wire_end_, (lsr << 8) | byte, starts_frame);
  if (echo_ && written) echoes_.sent(std::uint8_t(byte), starts_frame, handed, ct_, rx_timeout_);
  if (written) watch_.sent(std::uint8_t(byte), starts_frame, handed, ct_);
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
  Micros deadline = clock_.now() + receive_timeout();
  for (;;) {
    if (pending_.empty()) drain();
    if (!pending_.empty()) {
      RxByte b = pending_.front();
      pending_.pop_front();
      return ((b.errors & kReceiveErrors) << 8) | b.value;
    }
    if (clock_.now() >= deadline || stop_pending()) break;
    if (!transport_) {
      clock_.sleep_until(slice_end(clock_, deadline));  // a dead line still takes the whole time-out
      continue;
    }
    transport_->wait_readable(slice_end(clock_, deadline));
  }
  return 0x8000;
}

}  // namespace okavin
