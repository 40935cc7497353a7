#include "proxydetect/proxysettings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "components/json_reader.h"
#include "components/json_writer.h"
#include "kelvologging/logger.h"
#include "support/temp_dir.h"

namespace proxydetect {
namespace {

TEST(ProxySettings, ToStringBuildsTheProxyUrl) {
  struct Case {
    ProxySettings settings;
    std::string url;
  };
  const Case cases[] = {
      {{"10.0.0.5", "3128", "", "", false}, "http://10.0.0.5:3128"},
      {{"proxy.corp", "8443", "", "", true}, "https://proxy.corp:8443"},
      {{"proxy.corp", "8080", "alice", "s3cret", false}, "http://alice:s3cret@proxy.corp:8080"},
      {{"proxy.corp", "8080", "alice", "", true}, "https://alice:@proxy.corp:8080"},
      {{"proxy.corp", "8080", "", "s3cret", false}, "http://proxy.corp:8080"},
      {{"proxy.corp", "", "", "", false}, "http://proxy.corp:"},
      // The kind's own scheme for TLS to the proxy and SOCKS5.
      {{"proxy.corp", "443", "", "", true, "https"}, "https://proxy.corp:443"},
      {{"[::1]", "1080", "u", "p", false, "socks5h"}, "socks5h://u:p@[::1]:1080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.settings.ToString(), c.url);
    const ProxySettings& ref = c.settings;
    EXPECT_EQ(ref.ToString(), c.url);
  }
}

TEST(ProxySettings, JsonRoundTripAndAbsentRecord) {
  const ProxySettings settings{"10.0.0.5", "3128", "alice", "p<&>", true};
  components::json::Writer out;
  out.beginObject().record("ProxySettings", &settings).record<ProxySettings>("None", nullptr).endObject();
  EXPECT_EQ(out.str(),
            R"({"ProxySettings":{"ProxyIp":"10.0.0.5","ProxyPort":"3128","Username":"alice",)"
            R"("Password":"p\u003c\u0026\u003e","Secure":true},"None":null})");

  ProxySettings back;
  const std::string lower =
      R"({"proxyip":"10.0.0.5","PROXYPORT":"3128","username":"alice","password":"p\u003c\u0026\u003e","secure":true})";
  ASSERT_FALSE(components::json::decode(lower, back));
  EXPECT_EQ(back, settings);

  boost::json::value value;
  ASSERT_FALSE(components::json::parse(R"({"ProxySettings":null})", value));
  components::json::ObjectReader reader(value.get_object(), "");
  std::shared_ptr<ProxySettings> absent;
  reader.record("ProxySettings", absent);
  EXPECT_FALSE(absent);

  // Another kind than the plain one is written, and read back.
  const ProxySettings socks{"[::1]", "1080", "", "", false, "socks5h"};
  components::json::Writer socksOut;
  writeJson(socksOut, socks);
  EXPECT_EQ(socksOut.str(),
            R"({"ProxyIp":"[::1]","ProxyPort":"1080","Username":"","Password":"","Secure":false,"Scheme":"socks5h"})");
  ProxySettings socksBack;
  ASSERT_FALSE(components::json::decode(socksOut.str(), socksBack));
  EXPECT_EQ(socksBack, socks);

  ProxySettings wrong;
  EXPECT_TRUE(components::json::decode(R"({"ProxyPort":3128})", wrong));
  EXPECT_TRUE(components::json::decode(R"({"Secure":"true"})", wrong));
}

TEST(ProxySettings, LogLinesNeverShowThePassword) {
  testsupport::TempDir dir;
  const ProxySettings settings{"10.0.0.5", "3128", "alice", "s3cret", false};
  {
    kelvologging::Logger log(-1);
    log.Init((dir / "log.txt").string());
    log.Info("Using proxy", settings);
    log.Infof("Using proxy %s (%v)", settings, settings);
  }
  const std::string written = testsupport::readFile(dir / "log.txt");
  EXPECT_NE(written.find("Using proxy 10.0.0.5:3128"), std::string::npos) << written;
  EXPECT_EQ(written.find("s3cret"), std::string::npos) << written;
  EXPECT_EQ(written.find("alice"), std::string::npos) << written;
}

}  // namespace
}  // namespace proxydetect
