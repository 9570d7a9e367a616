// A request's head as the service reads it, on any bytes: whatever it takes is what a strict reader
// would take (a path, a word for the method, one length at most and no transfer coding, header values
// without control bytes, names in lower case, the fields within their bound); whatever it refuses has a
// 4xx or 505 and a reason.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "service/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace okavin::service;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t end = head_end(bytes);
  if (end == std::string_view::npos) return 0;
  if (end > bytes.size()) std::abort();
  const auto parsed = parse_head(bytes.substr(0, end), 2048, 64);
  if (const auto* fault = std::get_if<HeadFault>(&parsed)) {
    if (fault->why.empty() || fault->status < 400 || (fault->status > 431 && fault->status != 505)) std::abort();
    return 0;
  }
  const Head& h = std::get<Head>(parsed);
  const HttpRequest& r = h.request;
  if (r.path.empty() || r.path.front() != '/' || r.method.empty() || r.headers.size() > 64) std::abort();
  if (r.minor_version == 1 && !r.header("host")) std::abort();
  int lengths = 0;
  for (const auto& [name, value] : r.headers) {
    if (name == "transfer-encoding") std::abort();
    lengths += name == "content-length";
    for (char c : name)
      if (c >= 'A' && c <= 'Z') std::abort();
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) std::abort();
  }
  if (lengths > 1 || (lengths == 0 && h.content_length != 0)) std::abort();
  return 0;
}
