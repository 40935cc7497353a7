#include "bridgeproxy/proxy_environment.h"

#include <gtest/gtest.h>

namespace {

using bridgeproxy::ProxyEnvironment;
using bridgeproxy::ProxyURL;

TEST(BridgeproxyProxyEnvironment, ChoosesTheUpstreamPerTarget) {
  struct Case {
    std::string httpProxy, httpsProxy, noProxy;
    std::string scheme, host, port;
    std::string expected;  // "" for direct, "error" for a failed exchange
  };
  for (const Case& c : std::vector<Case>{
           {"proxy.test:3128", "", "", "http", "example.test", "80", "http://proxy.test:3128"},
           {"proxy.test:3128", "", "", "https", "example.test", "443", "http://proxy.test:3128"},
           {"http://p1.test", "https://p2.test", "", "https", "example.test", "443", "https://p2.test:443"},
           {"http://p1.test", "https://p2.test", "", "http", "example.test", "80", "http://p1.test:80"},
           {"", "https://p2.test:8443", "", "http", "example.test", "80", ""},
           {"proxy.test:3128", "", "", "http", "localhost", "80", ""},
           {"proxy.test:3128", "", "", "http", "127.0.0.5", "80", ""},
           {"proxy.test:3128", "", "", "http", "::1", "80", ""},
           {"proxy.test:3128", "", "*", "http", "example.test", "80", ""},
           {"proxy.test:3128", "", "other.test, .example.test", "http", "www.example.test", "80", ""},
           {"proxy.test:3128", "", "example.test", "http", "example.test", "80", ""},
           {"proxy.test:3128", "", "example.test", "http", "notexample.test", "80", "http://proxy.test:3128"},
           {"proxy.test:3128", "", "example.test:8080", "http", "example.test", "80", "http://proxy.test:3128"},
           {"proxy.test:3128", "", "example.test:8080", "http", "example.test", "8080", ""},
           // A port that does not read is no port an entry names.
           {"proxy.test:3128", "", "example.test:8080", "http", "example.test", "x8080", "http://proxy.test:3128"},
           {"proxy.test:3128", "", "example.test", "http", "example.test", "x8080", ""},
           {"proxy.test:3128", "", "[2001:db8::5]:443, fd00::/8", "https", "2001:db8::5", "443", ""},
           {"proxy.test:3128", "", "[2001:db8::5]:443, fd00::/8", "https", "fd00::7", "443", ""},
           {"proxy.test:3128", "", "[2001:db8::5]:443, fd00::/8", "http", "2001:db8::5", "80", "http://proxy.test:3128"},
           {"proxy.test:3128", "", "", "http", "LocalHost", "80", ""},
           {"proxy.test:3128", "", "10.0.0.0/8", "http", "10.1.2.3", "80", ""},
           {"proxy.test:3128", "", "10.0.0.0/8", "http", "11.1.2.3", "80", "http://proxy.test:3128"},
           // Not an http scheme: read again after "http://", which makes "socks5" the host.
           {"socks5://proxy.test:1080", "", "", "http", "example.test", "80", "http://socks5:80"},
           {"http://[bad", "", "", "http", "example.test", "80", "error"},
           {"http://proxy.test:65536", "", "", "http", "example.test", "80", "error"},
           {" http://proxy.test:3128 ", "", "", "http", "example.test", "80", "http://proxy.test:3128"},
           {"http://[2001:db8::1]:3128", "", "", "http", "example.test", "80", "http://[2001:db8::1]:3128"},
       }) {
    ProxyEnvironment environment(c.httpProxy, c.httpsProxy, c.noProxy);
    std::optional<ProxyURL> proxy;
    auto error = environment.proxyFor(c.scheme, c.host, c.port, proxy);
    std::string got = error ? "error" : proxy ? proxy->scheme + "://" + proxy->hostPort() : "";
    EXPECT_EQ(got, c.expected) << c.httpProxy << " | " << c.httpsProxy << " | " << c.noProxy << " | " << c.host;
  }
}

}  // namespace
