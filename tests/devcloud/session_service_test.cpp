#include <gtest/gtest.h>

#include <thread>

#include "devcloud/service/session_service.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace {

using testsupport::httpRequest;

devcloud::TunnelPlan plan() {
  return {"-----BEGIN RSA PRIVATE KEY-----\n", "p12", "-----BEGIN CERTIFICATE-----\n", {"127.0.0.1:1", "127.0.0.1:2"}};
}

struct StartCase {
  std::string mode;
  long status;
  std::string bodyPart;
};

TEST(SessionService, AnswersStartAsTheBehaviourAsks) {
  devcloud::SessionService service({plan()});
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Start()) ;
  const StartCase cases[] = {
      {"accept", 200, R"("TargetAddress":"127.0.0.1:2")"},
      {"refuse", 403, R"("UserMessage":")"},
      {"refuse-blank", 403, R"("DetailedMessage")"},
      {"bad-config", 200, R"("ListenPort":8080)"},
      {"refuse-html", 502, "<html>"},
      {"redirect", 302, ""},
      {"no-tunnels", 200, R"("Tunnels":[])"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(httpRequest("POST", base + "/devcloud/behaviour?start=" + c.mode).status, 200) << c.mode;
    auto answer = httpRequest("POST", base + "/client/session/start");
    EXPECT_EQ(answer.status, c.status) << c.mode;
    EXPECT_NE(answer.body.find(c.bodyPart), std::string::npos) << c.mode << ": " << answer.body;
  }
  EXPECT_EQ(httpRequest("POST", base + "/devcloud/behaviour?start=sideways").status, 400);
}

TEST(SessionService, PingsAnswerTrueUnlessDead) {
  devcloud::SessionService service({plan()});
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Start());
  EXPECT_EQ(httpRequest("POST", base + "/client/session/ping/abc").body, "true");
  service.SetPingBehaviour(devcloud::PingBehaviour::Dead);
  auto dead = httpRequest("POST", base + "/client/session/ping/abc");
  EXPECT_EQ(dead.status, 200);
  EXPECT_EQ(dead.body.find("true"), std::string::npos);
}

TEST(SessionService, RecordsEveryClientRequest) {
  std::vector<std::string> started;
  devcloud::SessionService service({plan()}, [&started](const std::string& id) { started.push_back(id); });
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Start());
  httpRequest("POST", base + "/client/session/start");
  httpRequest("POST", base + "/client/session/status", R"({"tunnelId":"x","stunnels":[]})");

  auto requests = devcloud::requestsFromJson(httpRequest("GET", base + "/devcloud/requests").body);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/client/session/start");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"tunnelId":"x","stunnels":[]})");
  EXPECT_FALSE(requests[1].header("host").empty());
  EXPECT_EQ(service.TunnelIds(), started);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].size(), 36u);
}

}  // namespace

namespace {

// A stop call ends its session: listed as ended, pings for it answer
// "false", a second stop changes nothing, an unknown id is not found.
TEST(SessionService, StopEndsTheSession) {
  devcloud::SessionService service({plan()});
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Start());
  ASSERT_EQ(httpRequest("POST", base + "/client/session/start").status, 200);
  ASSERT_EQ(httpRequest("POST", base + "/client/session/start").status, 200);
  const auto ids = service.TunnelIds();
  ASSERT_EQ(ids.size(), 2u);

  const auto stop = httpRequest("POST", base + "/client/session/stop/" + ids[0]);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "true");
  EXPECT_EQ(httpRequest("POST", base + "/client/session/stop/" + ids[0]).status, 200);
  EXPECT_EQ(httpRequest("POST", base + "/client/session/stop/no-such-session").status, 404);

  EXPECT_EQ(service.StoppedSessions(), std::vector<std::string>{ids[0]});
  EXPECT_EQ(devcloud::sessionsFromJson(httpRequest("GET", base + "/devcloud/sessions").body),
            (std::vector<devcloud::SessionRecord>{{ids[0], true}, {ids[1], false}}));
  EXPECT_EQ(httpRequest("POST", base + "/client/session/ping/" + ids[0]).body, "false");
  EXPECT_EQ(httpRequest("POST", base + "/client/session/ping/" + ids[1]).body, "true");
}

// With "hold" the session ends at once but its answer is held back: a
// client's bounded wait gives up while the record already shows the end.
TEST(SessionService, HeldStopEndsTheSessionButKeepsTheAnswer) {
  devcloud::SessionService service({plan()});
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Start());
  ASSERT_EQ(httpRequest("POST", base + "/client/session/start").status, 200);
  ASSERT_EQ(httpRequest("POST", base + "/devcloud/behaviour?stop=hold").status, 200);
  EXPECT_EQ(httpRequest("POST", base + "/devcloud/behaviour?stop=sideways").status, 400);

  const auto held = httpRequest("POST", base + "/client/session/stop/" + service.TunnelIds()[0], "", 1000);
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(service.StoppedSessions(), service.TunnelIds());
}

// With status "hold" a report is recorded at once and answered only once
// the test lets go, so a client's report can be kept waiting for as long
// as a test needs.
TEST(SessionService, HeldStatusReportsAreAnsweredWhenLetGo) {
  devcloud::SessionService service({plan()});
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Start());
  ASSERT_EQ(httpRequest("POST", base + "/devcloud/behaviour?status=hold").status, 200);
  EXPECT_EQ(httpRequest("POST", base + "/devcloud/behaviour?status=sideways").status, 400);
  EXPECT_EQ(httpRequest("POST", base + "/client/session/status", "{}", 300).status, 0);

  std::thread letGo([&] {
    testsupport::eventually([&] { return service.Requests().size() >= 2; }, std::chrono::seconds(10));
    service.SetStatusBehaviour(devcloud::StatusBehaviour::Answer);
  });
  const auto answered = httpRequest("POST", base + "/client/session/status", "{}", 10000);
  letGo.join();
  EXPECT_EQ(answered.status, 200);
  ASSERT_EQ(service.Requests().size(), 2u);
  EXPECT_EQ(service.Requests()[1].body, "{}");
}

}  // namespace
