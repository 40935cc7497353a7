#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "processutils/processutils.h"
#include "support/temp_dir.h"

namespace {

struct ImageCase {
  std::string name;
  std::string windowsImage;
  std::string linuxImage;
};

TEST(ImageName, FollowsEachPlatformsRules) {
  const ImageCase cases[] = {
      {"client.exe", "client.exe", "client.exe"},
      {R"(C:\Tools\client)", "client.exe", R"(C:\Tools\client)"},
      {"client.EXE", "client.EXE.exe", "client.EXE"},
      {"tools/client.exe", "tools/client.exe", "client.exe"},
      {"/usr/local/bin/vantrel-connect", "/usr/local/bin/vantrel-connect.exe", "vantrel-connect"},
      {"exe", "exe.exe", "exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processutils::imageName(c.name), c.windowsImage) << c.name;
    EXPECT_EQ(processutils::linuxImageName(c.name), c.linuxImage) << c.name;
  }
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(C:\Program Files\app\)", R"("C:\Program Files\app\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {"a&b|c^d", "a&b|c^d"},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(processutils::quoteWindowsArgument(argument), quoted) << argument;
  }
  EXPECT_EQ(processutils::windowsCommandLine({"taskkill", "/f", "/IM", "my client.exe"}),
            R"(taskkill /f /IM "my client.exe")");
}

// Runs a copy of `sleep` under a name no other process has.
pid_t startSleeper(const std::filesystem::path& binary) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(binary.c_str(), binary.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits until the child has exec'd the binary, so /proc shows its image.
bool runs(pid_t pid, const std::filesystem::path& binary) {
  for (int attempt = 0; attempt < 250; ++attempt) {
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == binary) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool endsWithin(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(KillProcess, EndsProcessesWithTheImageNameOnly) {
  testsupport::TempDir dir;
  const std::string unique = "vantrel-kill-test-" + std::to_string(std::random_device{}());
  auto target = dir / unique;
  auto bystander = dir / (unique + "-other");
  std::filesystem::copy_file("/bin/sleep", target);
  std::filesystem::copy_file("/bin/sleep", bystander);

  pid_t victim = startSleeper(target);
  pid_t survivor = startSleeper(bystander);
  ASSERT_GT(victim, 0);
  ASSERT_GT(survivor, 0);
  ASSERT_TRUE(runs(victim, target));
  ASSERT_TRUE(runs(survivor, bystander));

  processutils::KillProcess("./" + target.string());

  EXPECT_TRUE(endsWithin(victim, std::chrono::seconds(5)));
  EXPECT_FALSE(endsWithin(survivor, std::chrono::seconds(0)));
  kill(survivor, SIGKILL);
  EXPECT_TRUE(endsWithin(survivor, std::chrono::seconds(5)));
  if (kill(victim, 0) == 0) kill(victim, SIGKILL);
}

TEST(KillProcess, NoMatchingProcessIsNoError) {
  processutils::KillProcess("vantrel-no-such-program-" + std::to_string(std::random_device{}()));
  processutils::KillProcess("");
}

}  // namespace
