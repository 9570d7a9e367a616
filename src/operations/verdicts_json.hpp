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

// Why a node of a refresh pass has no reading, as its JSON says it: why its sweep's verdict does not
// stand, or why what came in is no reading; empty when it has one.
std::string no_reading_reason(const NodeReading& node);
// A node of a refresh pass in JSON, the one shape the commands, the service's readings and its events
// give: its address, its sweep's verdict (`answered` null where that does not stand), whether it
// stands, its reading (null where there is none) and then why not.
Json node_json(int address, std::optional<bool> answered, const std::optional<std::string>& reading,
               const std::string& reason);
Json node_json(const NodeReading& node);

// The object `okavin scan --json` prints of a whole scan (the service answers it too); of a scan that
// a stop cut short after the address `cut_after`, what it had found so far, marked so.
Json scan_json(const ScanVerdicts& scan, std::optional<int> cut_after = std::nullopt);
// The object a one-node command prints with --json: `command` on node `address`, with the operands
// the operation table has it repeat, as the command line takes them (a value, a relay's "on").
Json answer_json(const std::string& command, int address, const std::vector<std::string>& operands,
                 const Verdict& verdict);

}  // namespace okavin
