#include "kelvologging/log_output.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace kelvologging {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

// The background copy and the waiting foreground share the log file: what
// one appends must never be overwritten by the other's next line, and the
// file must be readable while it is open.
TEST(LogOutput, FileStartsEmptyAndEveryWriteLandsAtItsEnd) {
  TempDir dir;
  const auto path = dir / "client.log";
  testsupport::writeFile(path, "an older log that must go\n");
  LogOutput file = LogOutput::logFile(path.string());
  ASSERT_TRUE(file.isOpen());
  EXPECT_EQ(readFile(path), "");
  file.write("first\n");
  std::ofstream(path, std::ios::binary | std::ios::app) << "from another writer\n";
  file.write("second\n");
  EXPECT_EQ(readFile(path), "first\nfrom another writer\nsecond\n");
}

TEST(LogOutput, NothingToWriteToIsNoOutput) {
  TempDir dir;
  EXPECT_FALSE(LogOutput::logFile((dir / "missing" / "client.log").string()).isOpen());
  EXPECT_FALSE(LogOutput::console(-1).isOpen());
  LogOutput none;
  none.write("dropped\n");
}

}  // namespace
}  // namespace kelvologging
