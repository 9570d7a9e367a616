#include "link/raw_tcp_transport.hpp"

#include <algorithm>

#include "link/tcp_transport.hpp"

namespace okavin {
namespace {

constexpr std::uint8_t kIac = 255;

// A raw port carries line bytes as they are. Its only watch is on the first two bytes of the stream:
// a telnet server opens with IAC and a negotiation verb at once, and none of that may reach the line.
class RawStream final : public StreamProtocol {
 public:
  void received(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out) override {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t c = data[i];
      switch (start_) {
        case Start::plain: out.push_back({c, 0}); break;
        case Start::fresh:
          if (c == kIac) {
            start_ = Start::iac;
          } else {
            start_ = Start::plain;
            out.push_back({c, 0});
          }
          break;
        case Start::iac:
          if (c >= 250) {  // SB, WILL, WONT, DO, DONT
            start_ = Start::telnet;
            return;
          }
          start_ = Start::plain;
          out.push_back({kIac, 0});
          out.push_back({c, 0});
          break;
        case Start::telnet: return;
      }
    }
  }
  void send(std::uint8_t byte) override { owed_.push_back(byte); }
  void set_format(const LineFormat&) override {}  // the server's own setting rules the line
  std::vector<std::uint8_t>& owed() override { return owed_; }
  // A telnet server speaks first; a raw port may say nothing at all until the line does.
  std::string awaited() const override { return listening_ && start_ == Start::fresh ? "the first bytes" : ""; }
  // After the opening window a quiet server is a raw port: nothing more is waited for.
  void stop_listening() { listening_ = false; }
  std::string trouble() const override {
    return start_ == Start::telnet ? "the server speaks telnet (it opened with option negotiation)" : "";
  }

 private:
  enum class Start { fresh, iac, plain, telnet } start_ = Start::fresh;
  bool listening_ = true;
  std::vector<std::uint8_t> owed_;
};

// How long a raw port is listened to after the connect for a telnet server's opening words: it sends
// them as soon as it has accepted, one round trip after our connect returned at the most.
Micros opening_window(Micros connect_took) { return std::max<Micros>(100'000, 4 * connect_took); }

}  // namespace

std::unique_ptr<Transport> open_tcp(const std::string& where, Clock& clock, std::string& error) {
  auto connection = TcpConnection::resolve("tcp:" + where, where, clock, error);
  if (!connection) return nullptr;
  const Micros start = clock.now();
  error = connection->connect_now();
  if (!error.empty()) return nullptr;
  const Micros took = clock.now() - start;
  auto raw = std::make_unique<RawStream>();
  RawStream& watch = *raw;
  // A stream made again later is the same server's: its opening is not listened to again.
  auto stream = std::make_unique<StreamTransport>(std::move(connection), clock, std::move(raw), [] {
    auto again = std::make_unique<RawStream>();
    again->stop_listening();
    return again;
  });
  const Micros window_end = std::min(start + kConnectTimeout, clock.now() + opening_window(took));
  stream->await_server(window_end);
  watch.stop_listening();
  if (const std::string t = stream->protocol().trouble(); !t.empty()) {
    error = "tcp:" + where + ": " + t + "; for a telnet port use rfc2217:" + where;
    return nullptr;
  }
  // A server that turns the client away (its port busy with another) says why and closes at once.
  if (!stream->stays_open(window_end)) {
    error = closed_at_once("tcp:" + where, stream->parting_words());
    return nullptr;
  }
  return stream;
}

}  // namespace okavin
