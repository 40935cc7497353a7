// What the client does when the connector's keep-alive gives up: the
// process ends with status -1 after an error record in the keep-alive's
// name. The service is the dev cloud in a process of its own, so nothing in
// this process is busy when the death tests fork.

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/session.h"
#include "client/settings.h"
#include "kelvologging/kelvologging.h"
#include "serviceconnector/serviceconnector.h"
#include "support/devcloud_process.h"

namespace {

using namespace std::chrono_literals;

TEST(StartKeepAlive, ServiceLosingTheSessionEndsTheProcess) {
  struct Case {
    const char* ping;  // the dev cloud's answers: alive and dead in turn, or dead
    std::chrono::milliseconds reconnectWindow;
    int exitCode;
  };
  // A client that rides out node outages counts failed pings in a row only.
  const Case cases[] = {{"alternate", 0ms, 255}, {"alternate", 30s, 0}, {"dead", 30s, 255}};
  client::_log = &kelvologging::GetLogger();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ping) + " " + std::to_string(c.reconnectWindow.count()));
    testsupport::DevCloud cloud({"--nodes", "0", "--ping", c.ping});
    ASSERT_TRUE(cloud.ready());
    auto& connector = serviceconnector::GetInstance();
    connector.Init("http://127.0.0.1:" + std::to_string(cloud.port()), "TOKEN", "mycloud", nullptr, *client::_log);
    ASSERT_TRUE(connector.StartSession().first);
    client::_reconnectWindow = c.reconnectWindow;
    EXPECT_EXIT(
        {
          serviceconnector::setKeepAliveIntervalForTests(30ms);
          client::startKeepAlive();
          // Long enough for far more than ten pings.
          std::this_thread::sleep_for(2s);
          _exit(0);
        },
        ::testing::ExitedWithCode(c.exitCode),
        c.exitCode == 0 ? ""
                        : " keepAlive \xE2\x96\xB6 ERROR [0-9a-f]+ "
                          "Session is no longer active on server, shutting down...\n$");
  }
}

}  // namespace
