#pragma once

// What `version` and `--version` print: the release, the commit and date it
// was built from, the platform, and (verbose) the libraries it runs with.

#include <string>

namespace client {

// "Vantrel Connect <version> (<commit>, <date>, <platform>)"
std::string versionLine();

// One line per library: the version the process runs with, which for the
// shared libraries may differ from the one it was built against.
std::string libraryVersions();

// The commit the build was configured from ("unknown" without git).
std::string buildCommit();

}  // namespace client
