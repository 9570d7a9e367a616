/*
 * Turns a JSON value into an HTTP reply ending in a newline; error_answer builds its object and
 * uses json_answer.
 */
#include "service/api_answer.hpp"

namespace okavin::service {

HttpResponse json_answer(int status, const Json& body) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  res.body = dump(body) + "\n";
  return res;
}

HttpResponse error_answer(int status, const std::string& why) { return json_answer(status, {{"error", why}}); }

}  // namespace okavin::service
