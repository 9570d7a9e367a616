#pragma once
// The client side of a telnet session with the Com Port Control option (RFC 2217), without a socket:
// bytes from the server go in through receive() and come out as line data with the line errors the
// server told of; everything owed to the server collects in output() for the owner to write.
//
// The telnet layer (IAC doubling and undoing, commands, subnegotiation framing) is libtelnet's. The
// option negotiation is ours, in libtelnet's proxy mode: its own negotiation passes over a refusal of
// an option we asked for without a word, and a refusal is what the operator must be told of. The
// session asks for BINARY both ways, SUPPRESS-GO-AHEAD both ways and COM-PORT-OPTION, and refuses every
// other option; the server must grant BINARY and COM-PORT-OPTION, or no byte value would be sure to
// cross intact and the line format could not be set. The com port commands and the checking of the
// server's answers are ours too.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/line_settings.hpp"
#include "link/transport.hpp"

struct telnet_t;
union telnet_event_t;

namespace okavin {

class TelnetComPort {
 public:
  TelnetComPort();  // the opening negotiation is in output() at once
  ~TelnetComPort();
  TelnetComPort(const TelnetComPort&) = delete;
  TelnetComPort& operator=(const TelnetComPort&) = delete;

  // Bytes as the server sent them, cut anywhere. Line data is appended to `out`; a line error the
  // server notified rides on the next data byte, as a local tty marks the byte it belongs to. Nothing
  // more is passed on once the session has a refusal.
  void receive(const std::uint8_t* data, std::size_t n, std::vector<RxByte>& out);
  // One line byte for the server (an FF goes out doubled).
  void send(std::uint8_t byte);
  // Rate, data size, parity and stop size of `f`, no flow control, DTR and RTS on. Sent as soon as the
  // server has granted the com port option; each reply is checked as it comes.
  void set_format(const LineFormat& f);

  // What is owed to the server, oldest first. The owner writes it and erases what went.
  std::vector<std::uint8_t>& output() { return out_; }
  // What the server still owes that it must give, an answer to an option or to a setting ("the com
  // port option", "the baud rate"); empty when nothing.
  std::string awaited() const;
  bool waiting() const { return !awaited().empty(); }
  // Empty while the server serves this console; otherwise why not, for the operator
  // ("it refused the com port option", "baud rate 9600 asked, 1200 set").
  const std::string& refusal() const { return refusal_; }
  // True once the server has sent any telnet negotiation: it is a telnet server, not a raw port.
  bool heard_telnet() const { return heard_telnet_; }

 private:
  // Where one side of one option stands. We never ask to turn an option off, so the half of the
  // Q method that does is not needed.
  enum class Option { no, asked, yes };
  // A reply the server owes to one of our settings. The control command answers several things under
  // one code; `group` tells which of them a reply is about.
  struct Awaited {
    std::uint8_t command;            // the client's command code (SET-BAUDRATE ...)
    int group;                       // for SET-CONTROL: which setting; 0 otherwise
    std::vector<std::uint8_t> want;  // the value asked for
    bool required;                   // must come; otherwise it is checked only if it comes
    std::string name;                // for the refusal
  };

  static void on_event(telnet_t* t, telnet_event_t* ev, void* self);
  void handle(telnet_event_t& ev);
  void negotiation(int verb, std::uint8_t option);
  Option* side(bool ours, std::uint8_t option);
  void com_port_reply(const std::uint8_t* data, std::size_t n);
  void send_settings();
  void command(std::uint8_t code, const std::vector<std::uint8_t>& value);
  void refuse(std::string why);

  telnet_t* telnet_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::vector<RxByte>* data_ = nullptr;  // where receive() puts line data while libtelnet runs
  std::uint8_t pending_errors_ = 0;      // notified, waiting for the next data byte
  // What we send (WILL/WONT, asked for with DO) and what the server sends (asked for with DO).
  Option binary_us_ = Option::asked, binary_him_ = Option::asked;
  Option sga_us_ = Option::asked, sga_him_ = Option::asked;
  Option com_port_ = Option::asked;
  bool binary_answered_us_ = false, binary_answered_him_ = false, com_port_answered_ = false;
  bool mask_sent_ = false;
  bool heard_telnet_ = false;
  std::deque<LineFormat> unsent_;        // formats asked for before the option was granted
  std::deque<Awaited> awaited_;
  std::string refusal_;
};

}  // namespace okavin
