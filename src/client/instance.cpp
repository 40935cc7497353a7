/*
 * Makes instance ids and clears the two flag files named after the current one; _instanceUid has
 * to be set before resetFlagFiles runs, or the names lack the id.
 */
#include "client/instance.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <filesystem>

#include "client/settings.h"

namespace client {

std::string newInstanceId() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

void resetFlagFiles() {
  _successFile = _instanceUid + ".success";
  _errorFile = _instanceUid + ".error";
  std::error_code ignored;
  std::filesystem::remove(_successFile, ignored);
  std::filesystem::remove(_errorFile, ignored);
}

}  // namespace client
