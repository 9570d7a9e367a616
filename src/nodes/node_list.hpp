#pragma once
// Node addresses as the operator writes them: hexadecimal addresses and ranges, "1-9,1b,42".
#include <string>
#include <vector>

namespace okavin {

// Fills `out` with the addresses, sorted and without repeats. On bad text returns false and sets
// `error` to a line naming the part that is wrong.
bool parse_node_list(const std::string& text, std::vector<int>& out, std::string& error);

}  // namespace okavin
