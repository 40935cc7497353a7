#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "processutils/processutils.h"
#include "processutils/processutils_linux.h"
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

// Runs `sleep` by the given path (argument 0 is the path too); with
// `deaf`, SIGTERM stays blocked in it, as in a program that ignores it.
pid_t startSleeper(const std::filesystem::path& path, bool deaf = false) {
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(deaf ? SIG_BLOCK : SIG_UNBLOCK, &terminate, nullptr);
    execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits until the child has exec'd, so /proc shows its executable.
bool runs(pid_t pid, const std::filesystem::path& binary) {
  for (int attempt = 0; attempt < 250; ++attempt) {
    std::error_code error;
    auto shown = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    if (shown == binary.string() || shown == binary.string() + " (deleted)") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Ends a child of this test unless it has been collected already: its
// number may belong to another process by then.
void endChild(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) != 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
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

// The program is the file, not the name it was started by: a versioned
// program file behind a symlink, or a file replaced since the copy started,
// is ended; the same name on another file is not.
TEST(StopProcessesRunning, EndsCopiesOfTheSameFileHoweverStarted) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const std::string unique = "vantrel-kill-test-" + std::to_string(std::random_device{}());
  const auto program = dir / (unique + "-1.2.3");
  const auto command = dir / unique;  // what the user types: a symlink
  const auto sameName = elsewhere / (unique + "-1.2.3");
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::copy_file("/bin/sleep", sameName);
  std::filesystem::create_symlink(program.filename(), command);

  struct Started {
    std::string what;
    pid_t pid;
    bool ended;
  };
  std::vector<Started> started;
  started.push_back({"through the symlink", startSleeper(command), true});
  started.push_back({"by the program file", startSleeper(program), true});
  ASSERT_TRUE(runs(started[0].pid, program));
  ASSERT_TRUE(runs(started[1].pid, program));
  // An upgrade in place: the running copy's file is gone, a new one is there.
  std::filesystem::remove(program);
  std::filesystem::copy_file("/bin/sleep", program);
  started.push_back({"same name, another file", startSleeper(sameName), false});
  ASSERT_TRUE(runs(started[2].pid, sameName));
  struct Reaper {
    std::vector<Started>& started;
    ~Reaper() {
      for (const auto& s : started) {
        endChild(s.pid);
      }
    }
  } reaper{started};

  processutils::stopProcessesRunning(command, std::chrono::seconds(5));

  // Every signal went out before the call returned: a second is plenty for
  // a survivor to show it was spared.
  for (const auto& s : started) {
    EXPECT_EQ(endsWithin(s.pid, std::chrono::seconds(s.ended ? 10 : 1)), s.ended) << s.what;
  }
}

// A path that no process runs, one with no file behind it, and no path at
// all end nothing (not even a process whose program cannot be matched),
// and the call does not wait out the grace for processes it never asked
// to end.
TEST(StopProcessesRunning, NoMatchingProcessIsNoError) {
  testsupport::TempDir dir;
  const auto idle = dir / "idle";
  const auto bystanderProgram = dir / "bystander";
  std::filesystem::copy_file("/bin/sleep", idle);
  std::filesystem::copy_file("/bin/sleep", bystanderProgram);
  const pid_t bystander = startSleeper(bystanderProgram);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{bystander};
  ASSERT_TRUE(runs(bystander, bystanderProgram));

  const auto grace = std::chrono::seconds(20);
  const struct {
    const char* what;
    std::filesystem::path path;
  } cases[] = {
      {"a file no process runs", idle},
      {"a path with no file", dir / "no-such-program"},
      {"no path", ""},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    processutils::stopProcessesRunning(c.path, grace);
    EXPECT_LT(std::chrono::steady_clock::now() - started, grace) << c.what;
    EXPECT_FALSE(endsWithin(bystander, std::chrono::seconds(1))) << c.what;
  }
}

// Each copy is asked to end first; one that does not within the grace is
// forced, and the call waits for no longer than that.
TEST(StopProcessesRunning, AsksFirstAndForcesWhatStillRunsAfterTheGrace) {
  testsupport::TempDir dir;
  const auto program = dir / ("vantrel-stop-test-" + std::to_string(std::random_device{}()));
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t willing = startSleeper(program);
  const pid_t deaf = startSleeper(program, true);
  struct Reaper {
    pid_t pids[2];
    ~Reaper() {
      for (pid_t pid : pids) {
        endChild(pid);
      }
    }
  } reaper{{willing, deaf}};
  ASSERT_TRUE(runs(willing, program));
  ASSERT_TRUE(runs(deaf, program));

  const auto grace = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  processutils::stopProcessesRunning(program, grace);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, grace);
  EXPECT_LT(took, grace + std::chrono::seconds(4));

  struct Expected {
    pid_t pid;
    int signal;
  };
  for (const auto& [pid, signal] : {Expected{willing, SIGTERM}, Expected{deaf, SIGKILL}}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), pid) << "still running after the call: " << pid;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal) << strsignal(signal);
  }
}

// One process by its number, as the start ends the copy it launched: asked
// first, forced after the grace, and no other process of the same program
// is touched.
TEST(StopProcess, EndsThatProcessAloneAskingFirst) {
  testsupport::TempDir dir;
  const auto program = dir / ("vantrel-stop-one-" + std::to_string(std::random_device{}()));
  std::filesystem::copy_file("/bin/sleep", program);
  struct Case {
    std::string what;
    bool deaf;
    bool endedOnRequest;
    int signal;
  };
  const Case cases[] = {
      {"takes the request", false, true, SIGTERM},
      {"ignores it", true, false, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t target = startSleeper(program, c.deaf);
    const pid_t bystander = startSleeper(program);
    struct Reaper {
      pid_t pids[2];
      ~Reaper() {
        for (pid_t pid : pids) {
          endChild(pid);
        }
      }
    } reaper{{target, bystander}};
    ASSERT_TRUE(runs(target, program));
    ASSERT_TRUE(runs(bystander, program));

    const auto grace = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(processutils::stopProcess(target, grace), c.endedOnRequest);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, grace + std::chrono::seconds(4));
    if (c.deaf) {
      EXPECT_GE(took, grace);
    }

    int status = 0;
    ASSERT_EQ(waitpid(target, &status, WNOHANG), target) << "still running after the call";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal) << strsignal(c.signal);
    EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the other copy was ended too";
  }
  // Numbers that name no process (process numbers stay below pid_max):
  // nothing to ask, at once.
  const long pidMax = std::stol(testsupport::readFile("/proc/sys/kernel/pid_max"));
  EXPECT_FALSE(processutils::StopProcess(pidMax));
  EXPECT_FALSE(processutils::StopProcess(0));
}

}  // namespace
