/*
 * Turns a comma-separated list of hexadecimal addresses and ranges into a sorted vector without
 * duplicates. Each item is parsed and expanded into a local vector, so a bad item sets the error
 * and leaves the caller's output untouched.
 */
#include "nodes/node_list.hpp"

#include <algorithm>
#include <cctype>

namespace okavin {
namespace {

// One hexadecimal address 1..ff, with an optional 0x.
bool parse_address(const std::string& s, int& out) {
  std::size_t i = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
  // Four digits at most, leading zeros included, keep the value far from overflowing an int.
  if (i == s.size() || s.size() - i > 4) return false;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 16 + (std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : std::tolower(s[i]) - 'a' + 10);
  }
  out = v;
  return v >= 1 && v <= 0xFF;
}

}  // namespace

bool parse_node_list(const std::string& text, std::vector<int>& out, std::string& error) {
  std::vector<int> nodes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // An empty text or a trailing comma gives an empty item, which parse_address refuses.
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t dash = item.find('-');
    int lo = 0, hi = 0;
    bool ok;
    if (dash == std::string::npos) {
      ok = parse_address(item, lo);
      hi = lo;
    } else {
      // Only the first dash splits, so 1-3-5 fails on "3-5"; 4-4 is a valid range of one.
      ok = parse_address(item.substr(0, dash), lo) && parse_address(item.substr(dash + 1), hi) && lo <= hi;
    }
    if (!ok) {
      error = "bad node address or range \"" + item + "\" (hexadecimal 1 to ff, as in 1-9,1b,42)";
      return false;
    }
    for (int a = lo; a <= hi; ++a) nodes.push_back(a);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // unique() drops only neighbouring repeats, hence the sort: 3,1-3 becomes 1, 2, 3.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  out = std::move(nodes);
  return true;
}

}  // namespace okavin
