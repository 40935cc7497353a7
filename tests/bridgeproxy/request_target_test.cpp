#include "bridgeproxy/request_target.h"

#include <gtest/gtest.h>

namespace {

using bridgeproxy::RequestURL;

TEST(BridgeproxyRequestTarget, Forms) {
  struct Case {
    std::string method;
    std::string target;
    bool ok;
    // Expected in lower case, and empty for origin form, "*" and CONNECT. The method decides how a
    // target is read: "example.test:443" is a host with port for CONNECT, but scheme
    // "example.test" with path "443" for GET.
    std::string scheme;
    // Keeps the port, the IPv6 brackets and the letter case, but drops user information:
    // "user:pw@h:81" gives "h:81".
    std::string host;
    // The percent-decoded form, so "/a%20b" becomes "/a b". An invalid escape such as "%zz" stays
    // as written and does not fail the parse.
    std::string path;
    std::string requestURI;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/index.html?q=1", true, "", "", "/index.html", "/index.html?q=1"},
           {"GET", "http://example.test:8080/a%20b?x=y", true, "http", "example.test:8080", "/a b", "/a%20b?x=y"},
           {"GET", "HTTPS://Example.test", true, "https", "Example.test", "", "/"},
           {"GET", "http://[::1]:81/", true, "http", "[::1]:81", "/", "/"},
           {"OPTIONS", "*", true, "", "", "*", "*"},
           {"CONNECT", "example.test:443", true, "", "example.test:443", "", "example.test:443"},
           {"CONNECT", "[2001:db8::1]:443", true, "", "[2001:db8::1]:443", "", "[2001:db8::1]:443"},
           {"CONNECT", "example.test", true, "", "example.test", "", "example.test"},
           {"GET", "example.test:443", true, "example.test", "", "443", "443"},
           {"GET", "no-scheme", false, "", "", "", ""},
           {"GET", "http://[bad/", false, "", "", "", ""},
           {"CONNECT", "a b", false, "", "", "", ""},
           {"GET", "", false, "", "", "", ""},
           // Path and query go on exactly as the client wrote them; only the
           // authority is checked.
           {"GET", "http://h/p?a[]=1&filter[name]=x&b=1|2", true, "http", "h", "/p", "/p?a[]=1&filter[name]=x&b=1|2"},
           {"GET", "http://h/{x}/^/\"q\"/\xc3\xa9%41%zz", true, "http", "h", "/{x}/^/\"q\"/\xc3\xa9" "A%zz",
            "/{x}/^/\"q\"/\xc3\xa9%41%zz"},
           {"GET", "http://h?x", true, "http", "h", "", "/?x"},
           {"GET", "http://h/a?", true, "http", "h", "/a", "/a?"},
           {"GET", "http://user:pw@h:81/", true, "http", "h:81", "/", "/"},
           // A fragment never goes on, whatever it holds.
           {"GET", "http://h/echo#frag", true, "http", "h", "/echo", "/echo"},
           {"GET", "http://h/a?x=1#f?g=2", true, "http", "h", "/a", "/a?x=1"},
           {"GET", "http://h#f/g", true, "http", "h", "", "/"},
           {"GET", "http://h/p#", true, "http", "h", "/p", "/p"},
           {"GET", "/a%23b?c#d", true, "", "", "/a#b", "/a%23b?c"},
           {"GET", "http://h:http/", false, "", "", "", ""},
           {"GET", "http://h:1x/", false, "", "", "", ""},
           {"GET", "http://h|x/", false, "", "", "", ""},
           {"GET", "1ttp://h/", false, "", "", "", ""},
           // A CONNECT port that is not digits is left to the dial to refuse.
           {"CONNECT", "127.0.0.1:http", true, "", "127.0.0.1:http", "", "127.0.0.1:http"},
           {"CONNECT", "[::1", false, "", "", "", ""},
           // A tunnel target names no user.
           {"CONNECT", "u:pw@127.0.0.1:443", false, "", "", "", ""},
           {"CONNECT", "u@127.0.0.1:http", false, "", "", "", ""},
       }) {
    RequestURL url;
    auto error = bridgeproxy::parseRequestURL(c.method, c.target, url);
    EXPECT_EQ(!error, c.ok) << c.target;
    // Rejected rows stop here, so their empty expected fields are never compared.
    if (!c.ok || error) continue;
    EXPECT_EQ(url.Scheme, c.scheme) << c.target;
    EXPECT_EQ(url.Host, c.host) << c.target;
    EXPECT_EQ(url.Path, c.path) << c.target;
    EXPECT_EQ(url.RequestURI(), c.requestURI) << c.target;
    // The text must come back exactly as it was given, including what the fields lose: the
    // upper-case "HTTPS", the user information and the fragment.
    EXPECT_EQ(url.String(), c.target);
  }
}

TEST(BridgeproxyRequestTarget, ConnectPortCompletion) {
  // A CONNECT target without ":digits" at its end gets ":80".
  for (auto [target, hasPort] : std::vector<std::pair<std::string, bool>>{
           {"example.test:443", true}, {"example.test", false}, {"[::1]:8443", true}, {"[::1]", false},
           {"example.test:https", false}, {"example.test:", false}, {"80", false},
           {"example.test:" + std::string(28000, '7'), true}}) {
    // Only the form counts, not the range: 28000 sevens after the colon still pass as a port,
    // while "80" without a colon does not.
    EXPECT_EQ(bridgeproxy::hasPort(target), hasPort) << target;
  }
}

TEST(BridgeproxyRequestTarget, TargetHostPort) {
  // Where a plain request goes: the URL's host, the port completed from the scheme.
  struct Case {
    std::string target;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  for (const Case& c : std::vector<Case>{
           {"http://example.test/", true, "example.test", 80},
           {"https://example.test/", true, "example.test", 443},
           {"https://example.test:8443/", true, "example.test", 8443},
           {"http://[::1]/", true, "::1", 80},
           {"http://[::1]:81/", true, "::1", 81},
           {"http://example.test:99999/", false, "", 0},
           {"ftp://example.test/", false, "", 0},
           {"/index.html", false, "", 0},
       }) {
    RequestURL url;
    ASSERT_FALSE(bridgeproxy::parseRequestURL("GET", c.target, url)) << c.target;
    net::HostPort target;
    EXPECT_EQ(bridgeproxy::targetHostPort(url, target), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(target, (net::HostPort{c.host, c.port})) << c.target;
    }
  }
}

}  // namespace
