/*
 * Checks that instance ids come out as distinct version 4 UUIDs, and that resetting the flag files
 * derives two file names from the current id and deletes just those files.
 */
#include "client/instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "client/settings.h"
#include "support/temp_dir.h"

namespace client {
namespace {

TEST(Instance, IdsAreRandomVersionFourUuids) {
  // The 4 that opens the third group is the UUID version, and the 8, 9, a or b that opens the
  // fourth is the variant.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string first = newInstanceId();
  const std::string second = newInstanceId();
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
}

TEST(Instance, FlagFilesAreNamedForTheIdAndRemoved) {
  testsupport::TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The flag names are relative paths, so the test moves into a folder of its own and back at the
  // end.
  std::filesystem::current_path(dir.path());

  _instanceUid = "0f8e2c1a-0000-4000-8000-000000000001";
  testsupport::writeFile(_instanceUid + ".success", "");
  resetFlagFiles();  // the error file is missing: no error
  EXPECT_EQ(_successFile, _instanceUid + ".success");
  EXPECT_EQ(_errorFile, _instanceUid + ".error");
  EXPECT_FALSE(std::filesystem::exists(_successFile));

  testsupport::writeFile(_errorFile, "");
  testsupport::writeFile("other.success", "");
  resetFlagFiles();
  EXPECT_FALSE(std::filesystem::exists(_errorFile));
  EXPECT_TRUE(std::filesystem::exists("other.success"));

  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace client
