#pragma once
// What every POST's body must be before its route reads it: a JSON object ({} when there is nothing
// to say), every key of each object once. A body that two JSON readers could read two ways (the first
// of two equal keys, or the last) is refused, not guessed at.
#include <string>

namespace okavin::service {

// True when `body` is such an object; otherwise false, with `why` saying what is wrong.
bool json_object_body(const std::string& body, std::string& why);

}  // namespace okavin::service
