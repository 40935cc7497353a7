#pragma once

// What the status server answers: GET on a known path gets that route's
// reply, any other method 405, any other path 404. The query is ignored.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace status {

struct Reply {
  unsigned Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
};

// Path (without query) -> what GET on it answers.
using Routes = std::map<std::string, std::function<Reply()>, std::less<>>;

Reply answer(const Routes& routes, std::string_view method, std::string_view target);

}  // namespace status
