#pragma once
// The JSON objects of verdicts and readings: what `okavin scan --json` and the one-node commands
// print, and what the service answers.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/verdicts.hpp"

namespace okavin {

// Ordered: the keys of an object keep the order they were put in.
using Json = nlohmann::ordered_json;

// A node's reading in JSON: null, or its six bytes, each the character of its own code (a byte that
// is not ASCII is written \u00XX where the text is dumped as ASCII).
Json reading_json(const std::optional<std::string>& reading);

// The object `okavin scan --json` prints of a whole scan (the service answers it too).
Json scan_json(const ScanVerdicts& scan);
// The object a one-node command prints with --json: `command` on node `address`, its operands as
// the command line takes them ("1b", "on").
Json answer_json(const std::string& command, int address, const std::vector<std::string>& operands,
                 const Verdict& verdict);

}  // namespace okavin
