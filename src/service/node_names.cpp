#include "service/node_names.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/printable.hpp"
#include "service/requests.hpp"

namespace okavin::service {
namespace {

constexpr std::size_t kLargestFile = std::size_t{64} * 1024;  // 255 nodes' names fit many times over
constexpr std::size_t kLongestName = 64;
constexpr std::size_t kLongestUnit = 16;

// The words of one line, a double-quoted one taken whole; none when a quote is not closed.
std::optional<std::vector<std::string>> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos || line[at] == '#') return words;
    if (line[at] == '"') {
      const auto end = line.find('"', at + 1);
      if (end == std::string::npos) return std::nullopt;
      words.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
      if (at < line.size() && line[at] != ' ' && line[at] != '\t') return std::nullopt;
    } else {
      const auto end = line.find_first_of(" \t", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (words.back().find('"') != std::string::npos) return std::nullopt;
      at = end;
    }
    if (at == std::string::npos) return words;
  }
}

// Printable and not blank: a name goes into JSON, topics' payloads and a metric's label as it is.
bool fit_text(const std::string& text) {
  if (text.find_first_not_of(' ') == std::string::npos) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::optional<NodeNames> parse_node_names(const std::string& text, std::string& error) {
  NodeNames names;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    };
    const auto words = words_of(line);
    if (!words) return fail("a name in quotes is not closed, or a quote stands inside a word");
    if (words->empty()) continue;
    if (words->size() < 2 || words->size() > 3)
      return fail("not `address name [unit]` (a name with spaces goes in double quotes)");
    const auto address = parse_address((*words)[0]);  // as the API's paths take it
    if (!address) return fail("the address must be 1 to ff in hexadecimal: " + printable((*words)[0]));
    if (names.count(*address)) return fail("node " + (*words)[0] + " is named twice");
    const std::string& name = (*words)[1];
    if (!fit_text(name) || name.size() > kLongestName)
      return fail("a name is 1 to " + std::to_string(kLongestName) + " printable characters");
    const std::string unit = words->size() == 3 ? (*words)[2] : "";
    if (words->size() == 3 && (!fit_text(unit) || unit.size() > kLongestUnit))
      return fail("a unit is 1 to " + std::to_string(kLongestUnit) + " printable characters");
    names[*address] = {name, unit};
  }
  return names;
}

std::optional<NodeNames> load_node_names(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the names file " + printable(path) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text(kLargestFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kLargestFile) {
    error = "the names file " + printable(path) + " is larger than 64 KiB: no names file";
    return std::nullopt;
  }
  auto names = parse_node_names(text, error);
  if (!names) error = "the names file " + printable(path) + ", " + error;
  return names;
}

}  // namespace okavin::service
