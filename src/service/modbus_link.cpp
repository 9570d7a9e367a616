#include "service/modbus_link.hpp"

#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace okavin::service::modbus {
namespace {

constexpr std::size_t kHeader = 7;  // MBAP: transaction, protocol, length, unit

using Steady = std::chrono::steady_clock;

int millis_until(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

void set_low_water(int socket, int bytes) { ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

}  // namespace

struct ModbusLink::Context {
  modbus_t* modbus = nullptr;
  modbus_mapping_t* mapping = nullptr;
  std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> request{};
  ~Context() {
    if (mapping) modbus_mapping_free(mapping);
    if (modbus) modbus_free(modbus);
  }
};

ModbusLink::ModbusLink(int socket, int wake, std::chrono::milliseconds request_timeout)
    : context_(std::make_unique<Context>()), socket_(socket), wake_(wake), request_timeout_(request_timeout) {
  context_->modbus = modbus_new_tcp(nullptr, 0);
  context_->mapping = modbus_mapping_new(kCoils, kDiscreteInputs, kHoldingRegisters, kInputRegisters);
  if (context_->modbus) {
    modbus_set_socket(context_->modbus, socket_);
    // The whole frame is in when libmodbus is asked for it: a wait for more means the frame is
    // shorter than its function, and ends soon.
    modbus_set_indication_timeout(context_->modbus, 0, 20'000);
    modbus_set_byte_timeout(context_->modbus, 0, 20'000);
  }
  // A client that does not read its answers cannot hold a send for long.
  const auto ms = request_timeout_.count();
  timeval send_limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
}

ModbusLink::~ModbusLink() { ::close(socket_); }

ModbusLink::Got ModbusLink::receive(Steady::time_point idle_until, std::string& why) {
  if (!context_->modbus || !context_->mapping) {
    why = "libmodbus could not make a context";
    return Got::closed;
  }
  auto& buffer = context_->request;
  Steady::time_point deadline = idle_until;
  bool begun = false;
  std::size_t need = kHeader;
  set_low_water(socket_, 1);  // the first byte begins the request time-out
  for (;;) {
    pollfd p[2] = {{socket_, POLLIN | POLLRDHUP, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(p, 2, millis_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (p[1].revents) return Got::stopping;
    if (ready <= 0 && !begun) return Got::idle;
    if (ready <= 0) {
      why = "the frame did not come whole within " + std::to_string(request_timeout_.count()) + " ms";
      return Got::malformed;
    }
    // A request that has begun comes whole within the request time-out.
    if (!begun) deadline = Steady::now() + request_timeout_;
    begun = true;
    const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Got::closed;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Got::closed;
    }
    const auto got = static_cast<std::size_t>(n);
    if (got >= kHeader) {
      const int protocol = buffer[2] << 8 | buffer[3];
      const int length = buffer[4] << 8 | buffer[5];  // the unit identifier and the PDU
      if (protocol != 0) {
        why = "protocol identifier " + std::to_string(protocol) + " is not Modbus";
        return Got::malformed;
      }
      if (length < 2 || length > MODBUS_MAX_PDU_LENGTH + 1) {
        why = "length " + std::to_string(length) + " in the header";
        return Got::malformed;
      }
      need = kHeader - 1 + static_cast<std::size_t>(length);
      if (got >= need) break;
    }
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return Got::closed;
    set_low_water(socket_, static_cast<int>(need));
  }
  set_low_water(socket_, 1);
  const int rc = modbus_receive(context_->modbus, buffer.data());
  if (rc < 0 || static_cast<std::size_t>(rc) > need) {
    why = rc < 0 ? std::string("libmodbus: ") + modbus_strerror(errno) : "the frame is shorter than its function";
    return Got::malformed;
  }
  // Where the header says more than libmodbus reads for the function (one it does not know is read
  // as its code alone; bytes after a request), the rest is taken here: the next frame begins where it
  // should, and this one is answered.
  const auto taken = static_cast<std::size_t>(rc);
  if (taken < need) {
    const ssize_t rest = ::recv(socket_, buffer.data() + taken, need - taken, MSG_DONTWAIT);
    if (rest != static_cast<ssize_t>(need - taken)) {
      why = "the rest of the frame did not come";
      return Got::malformed;
    }
  }
  length_ = need;
  return Got::request;
}

int ModbusLink::unit() const { return context_->request[kHeader - 1]; }

std::span<const std::uint8_t> ModbusLink::pdu() const {
  return {context_->request.data() + kHeader, length_ - kHeader};
}

bool ModbusLink::reply(const Tables& t) {
  modbus_mapping_t& m = *context_->mapping;
  std::memcpy(m.tab_bits, t.coils, sizeof t.coils);
  std::memcpy(m.tab_input_bits, t.discrete_inputs, sizeof t.discrete_inputs);
  std::memcpy(m.tab_registers, t.holding_registers, sizeof t.holding_registers);
  std::memcpy(m.tab_input_registers, t.input_registers, sizeof t.input_registers);
  return modbus_reply(context_->modbus, context_->request.data(), static_cast<int>(length_), &m) > 0;
}

bool ModbusLink::reply_exception(Exception exception) {
  return modbus_reply_exception(context_->modbus, context_->request.data(), static_cast<unsigned>(exception)) > 0;
}

}  // namespace okavin::service::modbus
