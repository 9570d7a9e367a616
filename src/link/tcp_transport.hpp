#pragma once
// A byte stream to a serial device server: the core under tcp:HOST:PORT and rfc2217:HOST:PORT. It
// runs over a TcpConnection (resolved once, connected without blocking a serial call, connected again
// in the background when the stream breaks), moves bytes through a StreamProtocol and waits for the
// server's answers. Each new stream gets a fresh protocol, told the last line format; its greeting
// goes out at once and the answers are taken as they come. On a raw port (tcp:) the server's own
// setting rules the baud rate; a server that opens with telnet negotiation is refused there, before
// any of it can be taken as line data.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "link/stream_protocol.hpp"
#include "link/tcp_connection.hpp"
#include "link/transport.hpp"

namespace okavin {

class StreamTransport final : public Transport {
 public:
  // Makes the protocol for a stream that came up again.
  using ProtocolMaker = std::function<std::unique_ptr<StreamProtocol>()>;

  // `protocol` serves the stream `connection` has (or will first have); `again` each later one.
  StreamTransport(std::unique_ptr<TcpConnection> connection, Clock& clock,
                  std::unique_ptr<StreamProtocol> protocol, ProtocolMaker again);

  // Sets the format through the protocol and, while the stream is up, waits up to the connect
  // time-out for the server to confirm it (a stop cuts that short); a server that refuses, or keeps
  // quiet, has its stream given up and connected again.
  void set_format(const LineFormat& format) override;
  // Hands the format to the protocol without waiting for the server (await_server waits).
  void request_format(const LineFormat& format);
  void set_rate(int baud) override;
  // Waits for a stream that is being connected again, and for the server's answer to its greeting,
  // no longer than one character time; the byte is lost otherwise.
  IoResult write_byte(std::uint8_t byte, Micros deadline) override;
  IoResult read_ready(std::vector<RxByte>& out, std::size_t max) override;
  bool wait_readable(Micros deadline) override;
  std::uint8_t modem_status() override { return 0; }
  // An operation starts: a stream the server closed meanwhile is made again at once.
  void retry_now() override;
  // Tells of streams lost, made again, and connects that fail meanwhile (each reason once).
  void tell_link_events(LinkNotes notes) override { notes_ = std::move(notes); }

  // Moves bytes both ways until the server owes nothing more or `deadline` passes; line data that
  // comes meanwhile is kept for read_ready.
  void await_server(Micros deadline);
  // Why the stream cannot serve: the protocol's trouble, a lost connection, or what the server still
  // owes once await_server has given up waiting. Empty when all is well.
  std::string problem() const;
  StreamProtocol& protocol() { return *protocol_; }
  // Reads what comes until `until` (line data is kept); false when the server closes the stream
  // meanwhile, as a busy one does right after accepting it.
  bool stays_open(Micros until);
  // The stream broke, or was given up, since it came up.
  bool lost() const { return state_ == StreamState::lost; }
  // What the server sent before it closed the stream, quoted for a message
  // ("\"Port's device already in use\""); empty when it sent nothing or did not close.
  std::string parting_words() const;

 private:
  // A server that gave its answer late is taken at its word after all.
  bool usable() const { return protocol_->trouble().empty() && !(answer_overdue_ && !protocol_->awaited().empty()); }
  // The socket while the stream is up (a new stream greeted first), else -1.
  int stream();
  bool server_caught_up(Micros until);   // false while a new stream's greeting is still unanswered
  void drop(const std::string& why);  // the stream broke or cannot serve: connected again later
  bool flush(Micros deadline);  // false when the stream broke (broke_ says how)
  bool pull();                  // one read of what is there; false when the stream broke
  void tell(const std::string& what) {
    if (notes_) notes_(what);
  }

  std::unique_ptr<TcpConnection> conn_;
  Clock& clock_;
  std::unique_ptr<StreamProtocol> protocol_;
  ProtocolMaker again_;
  std::uint64_t greeted_;        // the stream the protocol belongs to (TcpConnection::connections)
  std::optional<LineFormat> format_;
  Micros char_time_ = wire_time(1, 1200, 1'000'000, Rounding::down);
  std::vector<RxByte> held_;     // line data read while waiting for the server's answers
  // Where the stream stands, changed in three places only: stream() greets a new one,
  // server_caught_up finds its greeting answered, drop() gives it up.
  enum class StreamState {
    serving,   // up and of use (or the first stream, still to come, which its opener greets)
    greeting,  // made again: line bytes wait until the server has answered its greeting
    lost,      // broke, or was given up: connected again in the background
  };
  StreamState state_ = StreamState::serving;
  // await_server's last wait ended with an answer still owed; only while the stream is up. Apart from
  // the state because a wait can give up (a stop cuts it short) on a new stream whose greeting is
  // still unanswered, and the two end apart: the greeting is waited for until the connect time-out
  // since it went, an overdue answer gives the stream up at the next read or write still without it.
  bool answer_overdue_ = false;
  // A stream given up between calls (retry_now), to be told by the next read. A notice owed to the
  // reader, not a state: the stream may be up again by the time the read comes.
  bool loss_unreported_ = false;
  Micros greeted_at_ = 0;
  std::string broke_;            // how the stream last broke, for the trace
  LinkNotes notes_;
  std::uint64_t failures_seen_;  // connects that failed, as far as told
  int failure_told_ = 0;         // the errno last told of a failed connect
};

// The message for a server that closed the stream `name` (tcp:HOST:PORT ...) right after accepting
// it, with what it said first (StreamTransport::parting_words) when it said anything.
std::string closed_at_once(const std::string& name, const std::string& words);

}  // namespace okavin
