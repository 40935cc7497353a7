#include "client/background.h"

namespace client {

std::vector<std::string> backgroundArguments(const std::vector<std::string>& arguments, const std::string& instanceId) {
  std::vector<std::string> copy = arguments;
  copy.push_back("--backgroundinfo=DUMMY");
  copy.push_back("--uid=" + instanceId);
  return copy;
}

}  // namespace client
