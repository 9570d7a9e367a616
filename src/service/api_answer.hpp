#pragma once
// The API's answers in JSON: a value, or {"error":"..."} with its status.
#include <string>

#include "service/http_message.hpp"
#include "service/results.hpp"

namespace okavin::service {

HttpResponse json_answer(int status, const Json& body);
HttpResponse error_answer(int status, const std::string& why);

}  // namespace okavin::service
