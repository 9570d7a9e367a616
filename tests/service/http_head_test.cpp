// A request's head as the server reads it, the names it answers to and the bodies a POST may have:
// what a proxy and this server could read two ways is refused, never guessed at.
#include <gtest/gtest.h>

#include <variant>

#include "service/host_names.hpp"
#include "service/http_head.hpp"
#include "service/json_body.hpp"

namespace okavin::service {
namespace {

// Feeds literal text to the head parser, the head-end finder, the host and origin matcher and the
// JSON body check, and compares what each returns. The parser yields either a Head or a HeadFault
// carrying a status and a reason, so a test settles which one it holds before reading it. Most
// tests are tables of accepted and refused inputs walked by a loop, and no socket or shared state
// is involved. This helper fixes the limits the refusal table relies on: a target of at most 2048
// bytes and at most 8 header fields.
std::variant<Head, HeadFault> parse(const std::string& head) { return parse_head(head, 2048, 8); }

TEST(HttpHead, WhatItTakes) {
  // No body follows the blank line: the 14 checked below is only the length the head declares.
  const auto h = parse(
      "POST /api/v1/nodes/5/relay?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8470\r\nContent-Length: 14\r\n"
      "Expect: 100-Continue\r\nX-Tab:\t a\tb \r\nConnection: keep-alive, Close\r\n\r\n");
  // The streamed std::get runs only when the assertion fails, when h does hold a HeadFault; on
  // success it would throw.
  ASSERT_TRUE(std::holds_alternative<Head>(h)) << std::get<HeadFault>(h).why;
  const Head& head = std::get<Head>(h);
  EXPECT_EQ(head.request.method, "POST");
  EXPECT_EQ(head.request.path, "/api/v1/nodes/5/relay");
  EXPECT_EQ(head.request.query, "x=1");
  EXPECT_EQ(head.content_length, 14u);
  // The value was sent as 100-Continue, so it is matched without regard to case.
  EXPECT_TRUE(head.expect_continue);
  // Connection is read as a list: Close counts although keep-alive stands before it, and in any
  // case.
  EXPECT_TRUE(head.close);
  ASSERT_NE(head.request.header("x-tab"), nullptr);
  // Blanks and tabs around the value are stripped, while the tab inside it stays.
  EXPECT_EQ(*head.request.header("x-tab"), "a\tb");
  EXPECT_EQ(*head.request.header("host"), "127.0.0.1:8470");

  // HTTP/1.0 needs no Host and never keeps the connection.
  const auto old = parse("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<Head>(old));
  EXPECT_TRUE(std::get<Head>(old).close);
  EXPECT_EQ(std::get<Head>(old).content_length, 0u);
}

TEST(HttpHead, WhatItRefuses) {
  const std::string host = "Host: x\r\n";
  struct Case {
    std::string head;
    int status;
    std::string why;
  };
  // Apart from the cases about Host itself, each head has a valid Host, so that its absence cannot
  // be the fault reported. The NUL case passes its length, 10, because a plain literal would end
  // at the NUL; "\x01" and "b" are separate literals because b would otherwise be read as a hex
  // digit. The last case has nine fields, Host and a to h, one over the limit; the long target has
  // 2101 bytes against 2048.
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 10\r\n\r\n", 400, "two Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n", 400, "two Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "with Transfer-Encoding"},
      {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 411, "Content-Length"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: +3\r\n\r\n", 400, "number of bytes"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 3, 3\r\n\r\n", 400, "number of bytes"},
      {"POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\n", 400, "number of bytes"},
      {"GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 10), 400, "control byte in the header X"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\x01" "b\r\n\r\n", 400, "control byte"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n", 400, "control byte"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\x7f\r\n\r\n", 400, "control byte"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400, "folded"},
      {"GET / HTTP/1.1\r\n" + host + "X : a\r\n\r\n", 400, "NAME: VALUE"},
      {"GET / HTTP/1.1\r\n" + host + "no colon\r\n\r\n", 400, "NAME: VALUE"},
      {"GET / HTTP/1.1\n" + host + "\n", 400, "CR LF"},
      {"GET / HTTP/1.1\r\n" + host + "X: a\n\r\n", 400, "CR LF"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "Host"},
      {"GET / HTTP/1.1\r\n" + host + host + "\r\n", 400, "two Host"},
      {"GET / HTTP/1.1\r\n" + host + "Expect: 200-ok\r\n\r\n", 417, "100-continue"},
      {"GET  / HTTP/1.1\r\n" + host + "\r\n", 400, "METHOD TARGET VERSION"},
      {"GET / HTTP/1.1 \r\n" + host + "\r\n", 400, "METHOD TARGET VERSION"},
      {"GET http://x/ HTTP/1.1\r\n" + host + "\r\n", 400, "must be a path"},
      {"GET /a\x80 HTTP/1.1\r\n" + host + "\r\n", 400, "no URL has"},
      {"GET / HTTP/2.0\r\n" + host + "\r\n", 505, "HTTP/1.1"},
      {"GET / SPDY\r\n" + host + "\r\n", 400, "HTTP version"},
      {"G(T / HTTP/1.1\r\n" + host + "\r\n", 400, "method"},
      {"GET /" + std::string(2100, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414, "2048"},
      {"GET / HTTP/1.1\r\n" + host + "a: 1\r\nb: 1\r\nc: 1\r\nd: 1\r\ne: 1\r\nf: 1\r\ng: 1\r\nh: 1\r\n\r\n", 431, "8 header fields"},
  };
  for (const auto& c : cases) {
    const auto h = parse(c.head);
    // Must be an ASSERT: std::get<HeadFault> below would throw on a head that was taken.
    ASSERT_TRUE(std::holds_alternative<HeadFault>(h)) << c.head;
    EXPECT_EQ(std::get<HeadFault>(h).status, c.status) << c.head;
    EXPECT_NE(std::get<HeadFault>(h).why.find(c.why), std::string::npos) << c.head << ": " << std::get<HeadFault>(h).why;
  }
}

TEST(HttpHead, WhereItEnds) {
  // The result is the offset just past the blank line: 16 bytes of request line, 9 of Host and 2
  // of the empty line make 27, and the GET after them is left out.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET"), 27u);
  EXPECT_EQ(head_end("GET / HTTP/1.1\nHost: x\n\n"), 24u);  // ended, so that it can be refused
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n"), std::string::npos);
  // A lone CR does not end the head, since its LF may still be to come.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\nHost: x\r\n\r"), std::string::npos);
}

TEST(HostNames, LoopbackTheListenHostAndTheAllowedOnly) {
  // The allowed IPv6 address is given in brackets, as it stands in a Host header.
  const HostNames names("192.0.2.7", {"okavin.example.net", "[fd00::5]"});
  for (const std::string host : {"127.0.0.1", "127.0.0.1:8470", "127.9.9.9:1", "localhost", "LOCALHOST:8470",
                                 "localhost.", "page.localhost", "[::1]:8470", "[0:0::1]", "192.0.2.7:8470",
                                 "okavin.example.net", "Okavin.Example.Net.:8470", "[fd00::5]:80"})
    EXPECT_TRUE(names.host_is_ours(host)) << host;
  // Names that merely contain one of ours, a port that is not a number and an IPv6 address without
  // its brackets are all refused.
  for (const std::string host : {"", "evil.example:8470", "evil.example", "192.0.2.8", "localhost.evil.example",
                                 "okavin.example.net.evil", "127.0.0.1:84x0", "[::1", "[::1]x", "::1", "10.0.0.1"})
    EXPECT_FALSE(names.host_is_ours(host)) << host;
  for (const std::string origin : {"http://127.0.0.1:8470", "https://okavin.example.net", "http://[::1]:8470"})
    EXPECT_TRUE(names.origin_is_ours(origin)) << origin;
  for (const std::string origin : {"null", "http://evil.example:8470", "file://", "127.0.0.1", "http://127.0.0.1/x"})
    EXPECT_FALSE(names.origin_is_ours(origin)) << origin;
  // Listening on every address: any address is one a client was given for the machine, a name only
  // where it is allowed.
  for (const std::string listen : {"0.0.0.0", "::"}) {
    const HostNames any(listen, {"okavin.lan"});
    for (const std::string host : {"127.0.0.1:8470", "192.0.2.77:8470", "[2001:db8::7]:8470", "okavin.lan"})
      EXPECT_TRUE(any.host_is_ours(host)) << listen << " " << host;
    // The second name begins like an address but is a name, so the rule for addresses must not
    // take it.
    for (const std::string host : {"evil.example:8470", "192.0.2.77.evil.example"})
      EXPECT_FALSE(any.host_is_ours(host)) << listen << " " << host;
  }
  // Without a listen host, an address off loopback is not ours.
  EXPECT_FALSE(HostNames().host_is_ours("192.0.2.7"));
}

TEST(JsonBody, AnObjectWithEachKeyOnce) {
  struct Case {
    std::string body;
    std::string why;  // empty: taken
  };
  // A key may return in another object, as b does in the third body, but not within the same one,
  // at whatever depth.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"value":"123456"})", ""},
      {R"( {"a":{"b":1},"c":[{"b":2},{"b":3}]} )", ""},
      {"", "needs a JSON object body"},
      {" \r\n", "needs a JSON object body"},
      {R"({"value":"123456","value":"654321"})", "twice"},
      {R"({"a":{"b":1,"b":2}})", "twice"},
      {R"([{"a":1}])", "must be a JSON object"},
      {"1", "must be a JSON object"},
      {R"({"a":1)", "not JSON"},
  };
  for (const auto& c : cases) {
    std::string why;
    // The empty reason doubles as the expected result: the first three bodies must be taken, the
    // others refused.
    EXPECT_EQ(json_object_body(c.body, why), c.why.empty()) << c.body;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.body << ": " << why;
  }
}

}  // namespace
}  // namespace okavin::service
