#include "link/telnet_com_port.hpp"

#include <libtelnet.h>

#include <algorithm>

namespace okavin {
namespace {

constexpr std::uint8_t kComPortOption = 44;
constexpr std::uint8_t kServerOffset = 100;  // the server answers command c with c + 100

// Client-to-server commands of the com port option.
enum : std::uint8_t {
  kSetBaudrate = 1,
  kSetDatasize = 2,
  kSetParity = 3,
  kSetStopsize = 4,
  kSetControl = 5,
  kNotifyLinestate = 6,
  kSetLinestateMask = 10,
};

// SET-CONTROL values, and the setting each one belongs to.
enum : std::uint8_t { kNoFlowControl = 1, kDtrOn = 8, kRtsOn = 11 };
enum Group { kOther = 0, kOutboundFlow, kBreakState, kDtr, kRts, kInboundFlow };
Group group_of_control(std::uint8_t v) {
  if (v <= 3 || (v >= 17 && v <= 19)) return kOutboundFlow;
  if (v <= 6) return kBreakState;
  if (v <= 9) return kDtr;
  if (v <= 12) return kRts;
  if (v <= 16) return kInboundFlow;
  return kOther;
}

// The line errors a server may tell of: break, framing, parity, overrun (the PC's line-status bits).
constexpr std::uint8_t kLineErrors = kReceiveErrors;


std::string show_value(std::uint8_t command, const std::vector<std::uint8_t>& v) {
  if (command == kSetBaudrate) {
    if (v.size() != 4) return "a malformed value";
    return std::to_string((unsigned(v[0]) << 24) | (unsigned(v[1]) << 16) | (unsigned(v[2]) << 8) | v[3]);
  }
  if (v.size() != 1) return "a malformed value";
  const int x = v[0];
  switch (command) {
    case kSetParity: {
      static const char* const kNames[] = {"?", "none", "odd", "even", "mark", "space"};
      return x >= 1 && x <= 5 ? kNames[x] : std::to_string(x);
    }
    case kSetStopsize: return x == 3 ? "1.5" : std::to_string(x);
    case kSetControl:
      switch (x) {
        case 1: return "none";
        case 2: return "XON/XOFF";
        case 3: return "hardware";
        case 8: case 11: return "on";
        case 9: case 12: return "off";
        default: return std::to_string(x);
      }
    default: return std::to_string(x);
  }
}

}  // namespace

TelnetComPort::TelnetComPort() {
  telnet_ = telnet_init(nullptr, &TelnetComPort::on_event, TELNET_FLAG_PROXY, this);
  if (!telnet_) {
    refusal_ = "out of memory";
    return;
  }
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, kComPortOption);
}

TelnetComPort::~TelnetComPort() {
  if (telnet_) telnet_free(telnet_);
}

void TelnetComPort::on_event(telnet_t*, telnet_event_t* ev, void* self) {
  static_cast<TelnetComPort*>(self)->handle(*ev);
}

void TelnetComPort::receive(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out) {
  if (!telnet_ || !refusal_.empty()) return;
  data_ = &out;
  telnet_recv(telnet_, reinterpret_cast<const char*>(data), n);
  data_ = nullptr;
}

void TelnetComPort::send(std::uint8_t byte) {
  if (telnet_) telnet_send(telnet_, reinterpret_cast<const char*>(&byte), 1);
}

void TelnetComPort::set_format(const LineFormat& f) {
  unsent_.push_back(f);
  if (com_port_ == Option::yes) send_settings();
}

std::string TelnetComPort::awaited() const {
  if (!refusal_.empty()) return "";
  if (!com_port_answered_ || !unsent_.empty()) return "the com port option";
  if (!binary_answered_us_ || !binary_answered_him_) return "binary mode";
  for (const Awaited& a : awaited_)
    if (a.required) return "the " + a.name;
  return "";
}

void TelnetComPort::refuse(std::string why) {
  if (refusal_.empty()) refusal_ = std::move(why);
}

void TelnetComPort::handle(telnet_event_t& ev) {
  switch (ev.type) {
    case TELNET_EV_DATA:
      if (!refusal_.empty() || !data_) return;
      for (std::size_t i = 0; i < ev.data.size; ++i) {
        data_->push_back({static_cast<std::uint8_t>(ev.data.buffer[i]), pending_errors_});
        pending_errors_ = 0;
      }
      return;
    case TELNET_EV_SEND:
      out_.insert(out_.end(), ev.data.buffer, ev.data.buffer + ev.data.size);
      return;
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
      heard_telnet_ = true;
      negotiation(ev.type, ev.neg.telopt);
      return;
    case TELNET_EV_SUBNEGOTIATION:
      heard_telnet_ = true;
      if (ev.sub.telopt == kComPortOption)
        com_port_reply(reinterpret_cast<const std::uint8_t*>(ev.sub.buffer), ev.sub.size);
      return;
    case TELNET_EV_COMPRESS:
      // Nobody asked for a compressed stream; what follows could not be taken as line data.
      if (ev.compress.state) refuse("it began to compress the stream unasked");
      return;
    case TELNET_EV_ERROR:
      // A subnegotiation too long for the buffer, a broken compressed stream, no memory: the bytes
      // after it cannot be trusted. A stray byte after IAC is only a protocol slip that libtelnet
      // steps over.
      if (ev.error.errcode != TELNET_EPROTOCOL) refuse(std::string("telnet error: ") + ev.error.msg);
      return;
    default:
      return;  // GA, NOP and the other commands, warnings: nothing for the line
  }
}

TelnetComPort::Option* TelnetComPort::side(bool ours, std::uint8_t option) {
  switch (option) {
    case TELNET_TELOPT_BINARY: return ours ? &binary_us_ : &binary_him_;
    case TELNET_TELOPT_SGA: return ours ? &sga_us_ : &sga_him_;
    case kComPortOption: return ours ? &com_port_ : nullptr;
    default: return nullptr;  // an option this client does not have
  }
}

// RFC 1143 for options that we only ever want on: an offer or request is agreed to once, an answer to
// our own request is taken without a reply, a refusal is acknowledged only if the option was on.
void TelnetComPort::negotiation(int verb, std::uint8_t option) {
  const bool ours = verb == TELNET_EV_DO || verb == TELNET_EV_DONT;  // about what we send
  const bool on = verb == TELNET_EV_DO || verb == TELNET_EV_WILL;
  const unsigned char agree = ours ? TELNET_WILL : TELNET_DO;
  const unsigned char decline = ours ? TELNET_WONT : TELNET_DONT;
  Option* state = side(ours, option);
  if (!state) {
    if (on) telnet_negotiate(telnet_, decline, option);
    return;
  }
  const Option before = *state;
  if (on) {
    if (before == Option::no) telnet_negotiate(telnet_, agree, option);
    *state = Option::yes;
  } else {
    if (before == Option::yes) telnet_negotiate(telnet_, decline, option);
    *state = Option::no;
  }

  if (option == TELNET_TELOPT_BINARY) {
    (ours ? binary_answered_us_ : binary_answered_him_) = true;
    if (!on) refuse(ours ? "it refused binary mode for what the console sends"
                         : "it refused binary mode for what it sends");
  } else if (option == kComPortOption) {
    com_port_answered_ = true;
    if (!on) {
      refuse("it refused the com port option");
    } else if (before != Option::yes) {
      send_settings();
    }
  }
}

void TelnetComPort::command(std::uint8_t code, const std::vector<std::uint8_t>& value) {
  std::vector<char> sb;
  sb.push_back(static_cast<char>(code));
  sb.insert(sb.end(), value.begin(), value.end());
  telnet_subnegotiation(telnet_, kComPortOption, sb.data(), sb.size());  // IAC in the value doubled
}

void TelnetComPort::send_settings() {
  if (!telnet_ || unsent_.empty()) return;
  if (!refusal_.empty()) return;
  if (!mask_sent_) {
    // Only the errors are wanted: a notification per received byte (data ready) would flood the link.
    command(kSetLinestateMask, {kLineErrors});
    mask_sent_ = true;
  }
  while (!unsent_.empty()) {
    const LineFormat f = unsent_.front();
    unsent_.pop_front();
    const auto baud = static_cast<std::uint32_t>(f.baud);
    const std::uint8_t parity = f.parity == Parity::odd ? 2 : f.parity == Parity::even ? 3 : 1;
    const std::uint8_t stop = f.stop_bits == 1 ? 1 : f.data_bits == 5 ? 3 : 2;
    // DTR and RTS go first: a server in front of a device without modem lines (a pty) does not answer
    // them, and by the time the format is answered we know it will not.
    const Awaited wanted[] = {
        {kSetControl, kDtr, {kDtrOn}, false, "DTR"},
        {kSetControl, kRts, {kRtsOn}, false, "RTS"},
        {kSetBaudrate, kOther,
         {std::uint8_t(baud >> 24), std::uint8_t(baud >> 16), std::uint8_t(baud >> 8), std::uint8_t(baud)},
         true, "baud rate"},
        {kSetDatasize, kOther, {std::uint8_t(f.data_bits)}, true, "data size"},
        {kSetParity, kOther, {parity}, true, "parity"},
        {kSetStopsize, kOther, {stop}, true, "stop size"},
        {kSetControl, kOutboundFlow, {kNoFlowControl}, true, "flow control"},
    };
    for (const Awaited& a : wanted) {
      command(a.command, a.want);
      awaited_.push_back(a);
    }
  }
}

void TelnetComPort::com_port_reply(const std::uint8_t* data, std::size_t n) {
  if (n == 0 || data[0] < kServerOffset) return;
  const std::uint8_t command = data[0] - kServerOffset;
  const std::vector<std::uint8_t> value(data + 1, data + n);
  if (command == kNotifyLinestate) {
    if (!value.empty()) pending_errors_ |= static_cast<std::uint8_t>(value[0] & kLineErrors);
    return;
  }
  const int group = command == kSetControl && !value.empty() ? group_of_control(value[0]) : kOther;
  auto it = std::find_if(awaited_.begin(), awaited_.end(), [&](const Awaited& a) {
    return a.command == command && a.group == group;
  });
  if (it == awaited_.end()) return;  // a notification of its own accord, or an answer to nobody
  // The server answers in order: a setting asked for before this one that it passed over without a
  // word is one it does not answer, which is allowed only where an answer is not required.
  const Awaited a = *it;
  awaited_.erase(std::remove_if(awaited_.begin(), it, [](const Awaited& x) { return !x.required; }), it + 1);
  if (value != a.want)
    refuse(a.name + " " + show_value(command, a.want) + " asked, " + show_value(command, value) + " set");
}

}  // namespace okavin
