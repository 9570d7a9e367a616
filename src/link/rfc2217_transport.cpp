#include "link/rfc2217_transport.hpp"

#include "link/tcp_transport.hpp"
#include "link/telnet_com_port.hpp"

namespace okavin {
namespace {

class Rfc2217Stream final : public StreamProtocol {
 public:
  void received(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out) override {
    session_.receive(data, n, out);
  }
  void send(std::uint8_t byte) override { session_.send(byte); }
  void set_format(const LineFormat& format) override { session_.set_format(format); }
  std::vector<std::uint8_t>& owed() override { return session_.output(); }
  std::string awaited() const override { return session_.awaited(); }
  std::string trouble() const override { return session_.refusal(); }

 private:
  TelnetComPort session_;
};

}  // namespace

std::unique_ptr<Transport> open_rfc2217(const std::string& where, Clock& clock, std::string& error) {
  const std::string name = "rfc2217:" + where;
  const Micros deadline = clock.now() + kConnectTimeout;
  Micros took = 0;
  const int fd = connect_stream("rfc2217", where, deadline, clock, took, error);
  if (fd < 0) return nullptr;
  auto stream = std::make_unique<StreamTransport>(fd, clock, std::make_unique<Rfc2217Stream>());
  stream->request_format(LineFormat{});
  stream->settle(deadline);
  if (std::string problem = stream->problem(); !problem.empty()) {
    error = name + ": the server does not accept RFC 2217: " + problem;
    if (problem.rfind("no answer to the com port option", 0) == 0)
      error += " (a raw port? use tcp:" + where + ")";
    return nullptr;
  }
  return stream;
}

}  // namespace okavin
