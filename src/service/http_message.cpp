/*
 * Lookups on a parsed request, and the texts that go with a status code. Parameters are not
 * stored: params() splits and decodes the raw query on each call, and param() searches its result.
 * Headers are searched as the head's parser left them.
 */
#include "service/http_message.hpp"

namespace okavin::service {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%3A" as ':' and '+' as a space; a '%' not followed by two hexadecimal digits stays as it is.
std::string decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      // For "%3A" this is 3 * 16 + 10 = 58, a ':'. Both digits are then skipped, so what was
      // decoded is not decoded again: "%2541" gives "%41".
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// `name` must be in lower case, as the parser stores names so. The first of repeated fields is
// found; the pointer leads into `headers` and holds only while they are unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

HttpFields HttpRequest::params() const {
  HttpFields out;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Split first and decoded after, so an encoded "%26" or "%3D" stays part of its value. Only
    // the first '=' divides: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty value.
    out.emplace_back(decoded(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decoded(pair.substr(eq + 1)));
  }
  return out;
}

// The first of repeated parameters wins. An absent one gives nullopt, one without a value an empty
// string.
std::optional<std::string> HttpRequest::param(std::string_view name) const {
  for (auto& [key, value] : params())
    if (key == name) return value;
  return std::nullopt;
}

std::string HttpRequest::client() const {
  // An IPv6 address has colons of its own, so brackets set the port apart: "[::1]:8080".
  const std::string host = peer.find(':') != std::string::npos ? "[" + peer + "]" : peer;
  return host + ":" + std::to_string(peer_port);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace okavin::service
