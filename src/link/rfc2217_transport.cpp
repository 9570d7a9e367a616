/*
 * Opens a telnet server's port by putting a telnet session under the shared stream core. The
 * core's calls go straight to the session, which holds the protocol state; the stream class adds
 * none. Opening runs in a fixed order: resolve, connect, ask for the first line format, wait for
 * the server, then tell a server that hung up from one that refused.
 */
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
  bool heard_telnet() const { return session_.heard_telnet(); }

 private:
  TelnetComPort session_;
};

}  // namespace

std::unique_ptr<Transport> open_rfc2217(const std::string& where, Clock& clock, std::string& error) {
  const std::string name = "rfc2217:" + where;
  auto connection = TcpConnection::resolve(name, where, clock, error);
  if (!connection) return nullptr;
  // Taken after the name lookup but before the connect, so whatever time the connect uses is
  // missing from the negotiation.
  const Micros deadline = clock.now() + kConnectTimeout;
  error = connection->connect_now();
  if (!error.empty()) return nullptr;
  // A stream made again later negotiates afresh, in the background of the calls.
  auto first = std::make_unique<Rfc2217Stream>();
  // Moving the unique_ptr leaves the object where it is, so this still names the session once
  // `first` is empty; heard_telnet() is not reachable through StreamProtocol.
  const Rfc2217Stream& session = *first;
  auto stream = std::make_unique<StreamTransport>(std::move(connection), clock, std::move(first),
                                                  [] { return std::make_unique<Rfc2217Stream>(); });
  stream->request_format(LineFormat{});
  stream->await_server(deadline);
  // A server that turns the client away (its port busy, its device failed) says why and closes.
  if (stream->lost() && stream->protocol().trouble().empty()) {
    error = closed_at_once(name, stream->parting_words());
    return nullptr;
  }
  if (std::string problem = stream->problem(); !problem.empty()) {
    error = name + ": the server does not accept RFC 2217: " + problem;
    // The hint hangs on the opening words of the session's message, so rewording them there would
    // silently drop it.
    if (problem.rfind("no answer to the com port option", 0) == 0) {
      error += session.heard_telnet()
                   ? " (it speaks telnet but did not take up the com port option: it may lack RFC 2217, "
                     "or its serial device may have failed; see the server's log)"
                   : " (it sent no telnet negotiation at all: a raw port? use tcp:" + where + ")";
    }
    return nullptr;
  }
  return stream;
}

}  // namespace okavin
