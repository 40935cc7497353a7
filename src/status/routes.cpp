/*
 * Picks the reply to a request by its method, then its path, and runs the route's function anew
 * for each match.
 */
#include "status/routes.h"

namespace status {

namespace {

Reply textReply(unsigned status, std::string body) {
  return Reply{status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

Reply answer(const Routes& routes, std::string_view method, std::string_view target) {
  if (method != "GET") return textReply(405, "method not allowed\n");
  // Without a "?" find returns npos, and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  const auto route = routes.find(path);
  if (route == routes.end()) return textReply(404, "not found\n");
  return route->second();
}

}  // namespace status
