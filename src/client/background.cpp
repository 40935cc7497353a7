#include "client/background.h"

namespace client {

std::vector<std::string> backgroundArguments(const std::vector<std::string>& arguments, const std::string& instanceId) {
  std::vector<std::string> copy = arguments;
  copy.push_back("--backgroundinfo=DUMMY");
  copy.push_back("--uid=" + instanceId);
  return copy;
}

std::string startDirectory(const std::string& executablePath) {
  auto slash = executablePath.rfind('/');
  return slash == std::string::npos ? "." : executablePath.substr(0, slash);
}

}  // namespace client
