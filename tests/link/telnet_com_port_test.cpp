// The telnet session with the com port option against a scripted server: what it says, what it
// takes as line data, what it refuses.
#include "link/telnet_com_port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace okavin {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr std::uint8_t BINARY = 0, ECHO_OPT = 1, SGA = 3, COMPORT = 44, COMPRESS2 = 86;

Bytes neg(std::uint8_t verb, std::uint8_t option) { return {IAC, verb, option}; }
// A com port subnegotiation as a server or a client writes it, FF doubled inside.
Bytes sb(std::uint8_t command, Bytes value) {
  Bytes b{IAC, SB, COMPORT, command};
  for (auto v : value) {
    b.push_back(v);
    if (v == IAC) b.push_back(IAC);
  }
  b.push_back(IAC);
  b.push_back(SE);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What ser2net 4 sends on a telnet(rfc2217) port right after the connect.
const Bytes kSer2netOpening = cat({neg(WILL, SGA), neg(DO, SGA), neg(WILL, ECHO_OPT), neg(DONT, ECHO_OPT),
                                   neg(DO, BINARY), neg(WILL, BINARY), neg(DO, COMPORT)});

// The commands the session sends for one line format, in its order, and a server's faithful answers.
Bytes settings(std::uint32_t baud, std::uint8_t bits, std::uint8_t parity, std::uint8_t stop) {
  return cat({sb(5, {8}), sb(5, {11}),
              sb(1, {std::uint8_t(baud >> 24), std::uint8_t(baud >> 16), std::uint8_t(baud >> 8), std::uint8_t(baud)}),
              sb(2, {bits}), sb(3, {parity}), sb(4, {stop}), sb(5, {1})});
}
Bytes answers(std::uint32_t baud, std::uint8_t bits, std::uint8_t parity, std::uint8_t stop) {
  return cat({sb(101, {std::uint8_t(baud >> 24), std::uint8_t(baud >> 16), std::uint8_t(baud >> 8), std::uint8_t(baud)}),
              sb(102, {bits}), sb(103, {parity}), sb(104, {stop}), sb(105, {1})});
}

struct Peer {
  TelnetComPort session;
  std::vector<RxByte> data;
  // Feeds `bytes` in pieces of `piece` bytes (0: all at once).
  void from_server(const Bytes& bytes, std::size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    for (std::size_t i = 0; i < bytes.size(); i += piece)
      session.receive(bytes.data() + i, std::min(piece, bytes.size() - i), data);
  }
  Bytes to_server() {
    Bytes b = session.output();
    session.output().clear();
    return b;
  }
  Bytes values() const {
    Bytes v;
    for (auto b : data) v.push_back(b.value);
    return v;
  }
};

TEST(TelnetComPort, NegotiatesWithASer2netLikeServerAndSetsTheLine) {
  Peer p;
  EXPECT_EQ(p.to_server(), cat({neg(WILL, BINARY), neg(DO, BINARY), neg(WILL, SGA), neg(DO, SGA), neg(WILL, COMPORT)}));
  EXPECT_TRUE(p.session.waiting());
  p.session.set_format(line_format_of(0xE3));
  EXPECT_EQ(p.to_server(), Bytes{}) << "no com port command before the option is granted";

  p.from_server(kSer2netOpening, 1);  // one byte per read
  // Echo refused; every option it asked for we had asked for already; then the line settings.
  EXPECT_EQ(p.to_server(), cat({neg(DONT, ECHO_OPT), sb(10, {0x1E}), settings(9600, 8, 1, 1)}));
  EXPECT_TRUE(p.session.waiting());
  // ser2net in front of a pty answers neither DTR nor RTS, and the mask with a line-state notice.
  p.from_server(cat({sb(107, {0}), sb(106, {0}), answers(9600, 8, 1, 1)}), 3);
  EXPECT_FALSE(p.session.waiting());
  EXPECT_EQ(p.session.refusal(), "");
  EXPECT_TRUE(p.data.empty()) << "not one negotiation byte is line data";

  // A later format is sent and checked at once.
  p.session.set_format(line_format_of(0x0F));  // 110 baud, 8 bits, odd parity, 2 stop bits
  EXPECT_EQ(p.to_server(), settings(110, 8, 2, 2));
  EXPECT_TRUE(p.session.waiting());
  p.from_server(cat({sb(105, {8}), sb(105, {11}), answers(110, 8, 2, 2)}));
  EXPECT_FALSE(p.session.waiting());
  EXPECT_EQ(p.session.refusal(), "");
}

TEST(TelnetComPort, ReportsWhatTheServerRefuses) {
  const Bytes granted = cat({neg(DO, BINARY), neg(WILL, BINARY), neg(DO, COMPORT)});
  struct Case {
    const char* name;
    Bytes server;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"com port option refused", cat({neg(DO, BINARY), neg(WILL, BINARY), neg(DONT, COMPORT)}),
       "it refused the com port option"},
      {"binary refused for our side", cat({neg(DONT, BINARY), neg(WILL, BINARY), neg(DO, COMPORT)}),
       "it refused binary mode for what the console sends"},
      {"binary refused for its side", cat({neg(DO, BINARY), neg(WONT, BINARY), neg(DO, COMPORT)}),
       "it refused binary mode for what it sends"},
      {"another rate kept", cat({granted, answers(9600, 8, 1, 1)}), "baud rate 1200 asked, 9600 set"},
      {"parity kept", cat({granted, answers(1200, 8, 3, 1)}), "parity none asked, even set"},
      {"flow control kept",
       cat({granted, sb(101, {0, 0, 4, 0xB0}), sb(102, {8}), sb(103, {1}), sb(104, {1}), sb(105, {3})}),
       "flow control none asked, hardware set"},
      {"DTR left off", cat({granted, sb(105, {9}), sb(105, {11}), answers(1200, 8, 1, 1)}), "DTR on asked, off set"},
      {"malformed rate", cat({granted, sb(101, {4, 0xB0})}), "baud rate 1200 asked, a malformed value set"},
      {"SGA refused is no matter", cat({neg(DONT, SGA), neg(WONT, SGA), granted, answers(1200, 8, 1, 1)}), ""},
      {"DTR and RTS answered", cat({granted, sb(105, {8}), sb(105, {11}), answers(1200, 8, 1, 1)}), ""},
  };
  for (const auto& c : cases) {
    Peer p;
    p.session.set_format(line_format_of(0x83));
    p.from_server(c.server);
    EXPECT_EQ(p.session.refusal(), c.refusal) << c.name;
    EXPECT_FALSE(p.session.waiting()) << c.name;
  }
}

TEST(TelnetComPort, EveryByteValueCrossesBothWays) {
  Peer p;
  p.from_server(cat({neg(DO, BINARY), neg(WILL, BINARY), neg(DO, COMPORT)}));
  p.to_server();
  Bytes all;
  for (int v = 0; v < 256; ++v) all.push_back(std::uint8_t(v));
  Bytes on_wire;
  for (auto v : all) {
    on_wire.push_back(v);
    if (v == IAC) on_wire.push_back(IAC);
  }
  for (auto v : all) p.session.send(v);
  EXPECT_EQ(p.to_server(), on_wire);
  // From the server: doubled FF undone wherever the reads split it; CR NUL and CR LF left alone.
  for (std::size_t piece : {0, 1, 2, 7}) {
    Peer q;
    q.from_server(on_wire, piece);
    EXPECT_EQ(q.values(), all) << "pieces of " << piece;
  }
  // A relay frame to address ff and its echo, as seen by the issue that found the IAC loss.
  Peer r;
  r.from_server({0x02, IAC, IAC, 0x25, 0x00, 0x03, 0xDB});
  EXPECT_EQ(r.values(), (Bytes{0x02, 0xFF, 0x25, 0x00, 0x03, 0xDB}));
}

TEST(TelnetComPort, LineStateNoticesMarkTheNextDataByte) {
  // Framing error, then break with parity, between data bytes; a modem-state notice and a GA between
  // them mean nothing for the line. Each split of the stream gives the same bytes and marks.
  const Bytes stream = cat({{0x41}, sb(106, {0x08 | 0x60}), {0x42, 0x43}, sb(107, {0xB0}), {IAC, 249},
                            sb(106, {0x10}), sb(106, {0x04}), {0x00, 0x44}});
  const std::vector<std::pair<int, int>> want = {{0x41, 0}, {0x42, 0x08}, {0x43, 0}, {0x00, 0x14}, {0x44, 0}};
  for (std::size_t piece = 0; piece <= 5; ++piece) {
    Peer p;
    p.from_server(stream, piece);
    std::vector<std::pair<int, int>> got;
    for (auto b : p.data) got.emplace_back(b.value, b.errors);
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
}

TEST(TelnetComPort, ARateWithAnFFByteIsEscapedInTheCommand) {
  Peer p;
  p.from_server(cat({neg(DO, BINARY), neg(WILL, BINARY), neg(DO, COMPORT)}));
  p.to_server();
  LineFormat f;
  f.baud = 0x1FF;  // 511: not a console rate, but the value carries an FF
  p.session.set_format(f);
  const Bytes out = p.to_server();
  const Bytes rate = {IAC, SB, COMPORT, 1, 0, 0, 1, IAC, IAC, IAC, SE};
  EXPECT_NE(std::search(out.begin(), out.end(), rate.begin(), rate.end()), out.end());
  p.from_server(answers(0x1FF, 8, 1, 1));
  EXPECT_EQ(p.session.refusal(), "");
  EXPECT_FALSE(p.session.waiting());
}

TEST(TelnetComPort, ACompressedStreamUnaskedEndsTheSession) {
  Peer p;
  p.from_server(cat({{0x31}, {IAC, SB, COMPRESS2, IAC, SE}, {0x78, 0x9C, 0x32}}));
  EXPECT_EQ(p.session.refusal(), "it began to compress the stream unasked");
  EXPECT_EQ(p.values(), Bytes{0x31});
}

}  // namespace
}  // namespace okavin
