#pragma once

#include <string>

namespace reversessh {

// A host (name or address) and a port.
struct Endpoint {
  std::string Host;
  int Port = 0;

  // "host:port".
  std::string String() const { return Host + ":" + std::to_string(Port); }
};

}  // namespace reversessh
