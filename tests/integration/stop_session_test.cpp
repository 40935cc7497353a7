// `stop --tunnelid`: two jobs of one user on one machine, each with its own
// background session; stopping one leaves the other serving devices, and a
// record left by a killed client is not taken for a running one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "integration/session_cloud.h"
#include "support/tcp_peers.h"

namespace sessiontest {
namespace {

struct Job {
  testsupport::TempDir folder;
  std::string tunnelId;
  int nodePort = 0;
  pid_t copy = 0;
};

class StopOneSession : public ::testing::Test {
 protected:
  StopOneSession() {
    // The records go to a runtime folder of this test's own.
    ::chmod(runtime_.path().c_str(), 0700);
    for (auto& job : jobs_) start(job);
  }
  ~StopOneSession() override {
    for (auto& job : jobs_) {
      for (pid_t pid : processesWorkingIn(job.folder.path(), 0)) ::kill(pid, SIGKILL);
    }
  }

  testsupport::Program::Options options(std::vector<std::string> args, const fs::path& folder) const {
    args.insert(args.begin(), "vantrel-connect");
    return {args,
            testsupport::buildPath("src/client/vantrel-connect"),
            {{"VANTREL_DEV_SERVICE_URL", cloud_.serviceUrl()}, {"XDG_RUNTIME_DIR", runtime_.path().string()}},
            folder};
  }

  void start(Job& job) {
    testsupport::Program start(options({"start", "-c", "localhost", "-s", "test-token", "--logfile", "job.log"},
                                       job.folder.path()));
    ASSERT_EQ(start.Wait(kPatience), 0) << start.Stderr();
    job.tunnelId = start.Stdout().substr(0, 36);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          static const std::regex forwarding("forwarding remote port (\\d+) to");
          const std::string log = testsupport::readFile(job.folder / "job.log");
          if (std::smatch match; std::regex_search(log, match, forwarding)) job.nodePort = std::stoi(match[1]);
          return job.nodePort != 0;
        },
        kPatience));
    const auto copies = processesWorkingIn(job.folder.path(), 0);
    ASSERT_EQ(copies.size(), 1u);
    job.copy = copies.front();
  }

  // `stop` run from another folder still: the record, not the folder, finds the client.
  std::unique_ptr<testsupport::Program> stop(const std::vector<std::string>& args) const {
    return std::make_unique<testsupport::Program>(options(args, elsewhere_.path()));
  }

  bool serves(const Job& job) const {
    auto answer = deviceGet(job.nodePort, web_.port(), payload_.size());
    return answer && answer->body == payload_;
  }

  // Not ended: an ended copy may wait a moment to be collected by whoever
  // adopted it.
  static bool running(pid_t pid) {
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(") ");
    return end != std::string::npos && stat.compare(end + 2, 1, "Z") != 0;
  }

  SessionCloud cloud_{1};
  const std::string payload_ = "answer from the user's network\n";
  WebServer web_{payload_};
  testsupport::TempDir runtime_;
  testsupport::TempDir elsewhere_;
  Job jobs_[2];
};

TEST_F(StopOneSession, EndsOnlyTheClientServingThatSession) {
  ASSERT_TRUE(serves(jobs_[0]) && serves(jobs_[1]));
  auto stopped = stop({"stop", "--tunnelid=" + jobs_[0].tunnelId});
  EXPECT_EQ(stopped->Wait(kPatience), 0) << stopped->Stderr();
  EXPECT_NE(stopped->Stderr().find("Vantrel Connect session terminated!"), std::string::npos);
  EXPECT_FALSE(running(jobs_[0].copy));
  // Ended cleanly: the service was told, and the copy took its record along.
  EXPECT_EQ(cloud_.service->StoppedSessions(), std::vector<std::string>{jobs_[0].tunnelId});
  EXPECT_FALSE(fs::exists(runtime_ / "vantrel-connect" / (jobs_[0].tunnelId + ".session")));

  EXPECT_TRUE(running(jobs_[1].copy));
  EXPECT_TRUE(serves(jobs_[1]));
  EXPECT_TRUE(fs::exists(runtime_ / "vantrel-connect" / (jobs_[1].tunnelId + ".session")));

  // Once more: no client serves it now.
  auto again = stop({"stop", "--tunnelid", jobs_[0].tunnelId});
  EXPECT_EQ(again->Wait(kPatience), 1);
  EXPECT_NE(again->Stderr().find("CRITIC 001 No running Vantrel Connect client serves session " + jobs_[0].tunnelId),
            std::string::npos)
      << again->Stderr();
  EXPECT_TRUE(serves(jobs_[1]));
}

TEST_F(StopOneSession, ARecordOfAKilledClientIsIgnored) {
  const fs::path record = runtime_ / "vantrel-connect" / (jobs_[0].tunnelId + ".session");
  ::kill(jobs_[0].copy, SIGKILL);
  ASSERT_TRUE(testsupport::eventually([&] { return !running(jobs_[0].copy); }, kPatience));
  ASSERT_TRUE(fs::exists(record));

  // Nor does an id that is no file name of the folder reach another file,
  // and an empty one (a script's id of a start that failed) is no plain stop.
  for (const std::string& id :
       {jobs_[0].tunnelId, std::string("../") + jobs_[1].tunnelId, std::string("unknown"), std::string()}) {
    SCOPED_TRACE(id);
    auto stopped = stop({"stop", "--tunnelid=" + id});
    EXPECT_EQ(stopped->Wait(kPatience), 1);
    EXPECT_NE(stopped->Stderr().find("No running Vantrel Connect client serves session"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(running(jobs_[1].copy));
  EXPECT_TRUE(serves(jobs_[1]));
}

// A record whose process id now belongs to another process (ids are reused)
// names a process that started at another time.
TEST_F(StopOneSession, ARecordNamingAReusedProcessIdIsIgnored) {
  const fs::path record = runtime_ / "vantrel-connect" / (jobs_[0].tunnelId + ".session");
  std::ifstream in(record);
  long pid = 0;
  std::string mark;
  ASSERT_TRUE(in >> pid >> mark);
  EXPECT_EQ(pid, jobs_[0].copy);
  // The other job's client under this record's start time.
  testsupport::writeFile(record.string(), std::to_string(jobs_[1].copy) + "\n" + mark + "\n");
  auto stopped = stop({"stop", "--tunnelid=" + jobs_[0].tunnelId});
  EXPECT_EQ(stopped->Wait(kPatience), 1);
  EXPECT_TRUE(running(jobs_[1].copy));
  EXPECT_TRUE(running(jobs_[0].copy));
}

}  // namespace
}  // namespace sessiontest
