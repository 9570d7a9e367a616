#include "link/bios_serial.hpp"

#include "base/printable.hpp"
#include "base/stop.hpp"
#include "link/raw_tcp_transport.hpp"
#include "link/rfc2217_transport.hpp"
#include "link/tcp_transport.hpp"
#include "link/trace.hpp"
#include "link/tty_transport.hpp"
#include "link/uart.hpp"

namespace okavin {
namespace {

// A device name in a message is shown escaped and at most this long, so that the whole reason after it
// always fits under the port question.
constexpr std::size_t kShownDeviceMax = 120;

// The transports name the device at the start of their messages; that name came from the operator and
// may be of any length or hold control characters.
std::string shown_error(const std::string& device, const std::string& error) {
  if (error.empty()) return error;
  if (error.compare(0, device.size(), device) == 0)
    return printable(device, kShownDeviceMax) + printable(std::string_view(error).substr(device.size()));
  return printable(error);
}

class BiosSerial final : public SerialLine {
 public:
  BiosSerial(const PortOptions& options, Clock& clock, TransportFactory factory)
      : options_(options), clock_(clock), factory_(std::move(factory)) {
    // A port that was never opened is a dead line: sends report time-out, receives wait it out.
    for (auto& p : ports_) p = std::make_unique<Uart>(clock_, options_.rx_timeout, nullptr);
    std::shared_ptr<TraceFile> file = options_.trace_file;
    if (!file && !options_.trace_path.empty()) file = TraceFile::open(options_.trace_path, trace_error_);
    if (file) trace_ = std::make_unique<Trace>(std::move(file), clock_);
  }

  std::string open(int port_index) override {
    if (!trace_error_.empty()) return trace_error_;
    const std::string device = device_of(port_index);
    auto& uart = ports_[index(port_index)];
    uart.reset();  // lets go of the device (and its lock) before it is opened again
    std::string error;
    auto transport = open_device(port_index, device, error);
    error = shown_error(device, error);
    if (trace_) trace_->link_event(port_index, transport ? "opened " + printable(device) : "cannot open: " + error);
    // Whether or not it opened now, the device is looked for again while the line is dead.
    uart = std::make_unique<Uart>(clock_, options_.rx_timeout, std::move(transport),
                                  [this, port_index, device]() { return reopen(port_index, device); });
    losses_seen_[index(port_index)] = 0;
    reopen_told_[index(port_index)].clear();
    signs_[index(port_index)] = {};
    if (options_.hand_over) uart->fix_hand_over(*options_.hand_over);
    auto heard = [this, port_index](const EchoFault& fault) {
      if (trace_) trace_->echo_fault(fault);
      note(port_index, fault);
    };
    if (options_.echo) {
      uart->expect_echo(heard);
    } else {
      uart->watch_for_echo(heard);
    }
    return error;
  }

  bool lost(int port_index) const override { return ports_[index(port_index)]->losses() > 0; }
  std::string line_fault(int port_index) const override {
    const LineSigns& signs = signs_[index(port_index)];
    if (signs.echoed) return "the frames sent come back as they go out: this adapter echoes; use --echo";
    // A wrong echo before any came back as its frame went out is a node's reply taken for the echo,
    // or a collision on the very first frame: one is doubt enough once nothing more is to come.
    const int doubts = ports_[index(port_index)]->echo_seen() ? 0 : signs.wrong_unseen;
    if (signs.frame_lost || doubts >= (signs.settled ? 1 : 2))
      return "the echo of the frames sent did not come back: does this adapter echo? leave out --echo";
    return {};
  }
  void settle(int port_index, bool wait) override {
    ports_[index(port_index)]->settle(wait);
    signs_[index(port_index)].settled = true;
  }
  void operation_starts() override {
    for (auto& p : ports_) p->retry_now();
  }

  void pause(int port_index, Micros until, PauseEnd end) override {
    if (options_.fixed_pauses || end == PauseEnd::at_length) return;
    Uart& uart = *ports_[index(port_index)];
    uart.watch(until);
    auto ready_at = [&] { return uart.ready_at(end, until); };
    if (ready_at() <= until) return;  // the pause's own length was enough
    const Micros bound = until + uart.longest_wait();
    // What comes meanwhile moves the end: the line is looked at again after every byte.
    for (Micros ready = ready_at(); clock_.now() < std::min(ready, bound); ready = ready_at()) {
      if (stop_pending()) return;
      uart.watch(std::min(ready, bound), true);
    }
    const Micros now = clock_.now();
    if (trace_) trace_->pause_extended(until, now, end, now >= bound);
  }

  const Ledger& ledger(int port_index) override {
    Uart& uart = *ports_[index(port_index)];
    uart.watch(clock_.now());
    return uart.ledger();
  }

  void note_verdict(int port_index, const std::string& text) override {
    if (trace_) trace_->verdict(port_index, text);
  }

  void discard_input(int port_index) override {
    if (!options_.fixed_pauses) ports_[index(port_index)]->discard_input();
  }

  void about_to_wait(bool for_key) override {
    if (!trace_) return;
    if (for_key) {
      trace_->flush_all();
    } else {
      trace_->flush();
    }
  }

  int bioscom(int function, int byte, int port_index) override {
    const int word = serial_call(function, byte, port_index);
    if (trace_) trace_losses(port_index);
    return word;
  }

 private:
  int serial_call(int function, int byte, int port_index) {
    Uart& uart = *ports_[index(port_index)];
    byte &= 0xFF;
    switch (function & 0xFF) {
      case 0: {
        int word = uart.initialise(byte);
        if (trace_) trace_->initialised(byte, word);
        return word;
      }
      case 1: {
        int word = uart.send(byte);
        if (trace_) trace_->sent(word);
        return word;
      }
      case 2: {
        if (trace_) {
          trace_->end_frame();
          trace_->flush();
        }
        int word = uart.receive();
        if (trace_) trace_->received(word);
        return word;
      }
      default:
        return 0x8000;  // not a function this service offers
    }
  }

  // The device as the options want it: a port in RS-485 mode that its driver refuses is not open.
  std::unique_ptr<Transport> open_device(int port_index, const std::string& device, std::string& error) {
    auto transport = factory_(device, error);
    if (transport && options_.rs485) {
      const std::string why = transport->set_rs485(*options_.rs485);
      if (!why.empty()) {
        transport.reset();
        error = device + ": " + why;
      }
    }
    if (transport && trace_)
      transport->tell_link_events([this, port_index](const std::string& what) { trace_->link_event(port_index, what); });
    return transport;
  }

  // A device that went away, looked for again: the trace tells when it is back, and why not only when
  // the reason changes (it is tried twice a second).
  std::unique_ptr<Transport> reopen(int port_index, const std::string& device) {
    std::string error;
    auto transport = open_device(port_index, device, error);
    if (!trace_) return transport;
    std::string& told = reopen_told_[index(port_index)];
    if (transport) {
      trace_->link_event(port_index, "reopened " + printable(device));
      told.clear();
    } else if (error = shown_error(device, error); error != told) {
      trace_->link_event(port_index, "cannot reopen: " + error);
      told = error;
    }
    return transport;
  }

  // A tty that hung up is let go (and looked for again); a stream that broke tells its own reason.
  void trace_losses(int port_index) {
    const Uart& uart = *ports_[index(port_index)];
    int& seen = losses_seen_[index(port_index)];
    if (uart.losses() == seen) return;
    seen = uart.losses();
    if (!uart.connected()) trace_->link_event(port_index, "hang-up: the device went away; it is looked for again");
  }

  // Signs that the line is not as the options say.
  struct LineSigns {
    bool echoed = false;     // without --echo, a frame came back as it went out
    bool frame_lost = false; // with it, none of a frame's echo came back
    int wrong_unseen = 0;    // with it, wrong echoes while none had come back as its frame went out
    bool settled = false;    // the command's operation is over
  };
  void note(int port_index, const EchoFault& fault) {
    LineSigns& signs = signs_[index(port_index)];
    if (fault.kind == EchoFault::Kind::unexpected) signs.echoed = true;
    if (fault.kind == EchoFault::Kind::missing && fault.whole_frame) signs.frame_lost = true;
    if (fault.kind == EchoFault::Kind::wrong && fault.none_seen_yet) ++signs.wrong_unseen;
  }

  static int index(int port_index) { return port_index == 0 ? 0 : 1; }
  std::string device_of(int port_index) const { return port_index == 0 ? options_.com1 : options_.com2; }

  PortOptions options_;
  Clock& clock_;
  TransportFactory factory_;
  std::unique_ptr<Uart> ports_[2];
  LineSigns signs_[2];
  std::unique_ptr<Trace> trace_;
  std::string trace_error_;
  int losses_seen_[2] = {0, 0};
  std::string reopen_told_[2];  // the last reason a reopen failed, as the trace told it
};

}  // namespace

TransportFactory device_factory(Clock& clock, Micros lock_wait) {
  return [&clock, lock_wait](const std::string& device, std::string& error) -> std::unique_ptr<Transport> {
    if (device.rfind("tcp:", 0) == 0) return open_tcp(device.substr(4), clock, error);
    if (device.rfind("rfc2217:", 0) == 0) return open_rfc2217(device.substr(8), clock, error);
    return open_tty(device, clock, error, lock_wait);
  };
}

std::unique_ptr<SerialLine> make_bios_serial(const PortOptions& options, Clock& clock,
                                                TransportFactory factory) {
  return std::make_unique<BiosSerial>(options, clock, std::move(factory));
}

}  // namespace okavin
