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
  auto connection = TcpConnection::resolve(name, where, clock, error);
  if (!connection) return nullptr;
  const Micros deadline = clock.now() + kConnectTimeout;
  error = connection->connect_now();
  if (!error.empty()) return nullptr;
  // A stream made again later negotiates afresh, in the background of the calls.
  auto stream = std::make_unique<StreamTransport>(std::move(connection), clock, std::make_unique<Rfc2217Stream>(),
                                                  [] { return std::make_unique<Rfc2217Stream>(); });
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
