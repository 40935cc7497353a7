#include "asio/proxy_url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace net {
namespace {

// How each reader takes a text: what it reads, as
// "scheme://host:port" with "|user|password" when the URL has user
// information, or "error".
std::string shown(common::Error error, const ProxyURL& url) {
  if (error) return "error";
  std::string text = url.scheme + "://" + url.hostPort();
  if (url.hasUser) text += "|" + url.user + "|" + url.password;
  return text;
}

struct Case {
  std::string text;
  std::string asURL;       // parseProxyURL: CONNECT's upstream
  std::string asVariable;  // parseProxyVariable: the client's own proxy
  std::string asValue;     // parseProxyValue: the forwarding client's upstream
};

TEST(ProxyURL, ThreeReadingsOfOneParser) {
  const std::string thousandDigits(3000, '1');
  for (const Case& c : std::vector<Case>{
           {"http://proxy.test:3128", "http://proxy.test:3128", "http://proxy.test:3128", "http://proxy.test:3128"},
           {"HTTPS://Proxy.test", "https://Proxy.test:443", "https://Proxy.test:443", "https://Proxy.test:443"},
           {"http://proxy.test", "http://proxy.test:80", "http://proxy.test:80", "http://proxy.test:80"},
           {"http://proxy.test:", "http://proxy.test:80", "http://proxy.test:80", "http://proxy.test:80"},
           {"http://proxy.test:0", "http://proxy.test:0", "http://proxy.test:0", "http://proxy.test:0"},
           {"http://proxy.test:65535/path?q", "http://proxy.test:65535", "http://proxy.test:65535", "http://proxy.test:65535"},
           {"http://proxy.test:65536", "error", "error", "error"},
           {"http://proxy.test:" + thousandDigits, "error", "error", "error"},
           {"http://proxy.test:x1", "error", "error", "http://http:80"},
           // IPv6 with brackets; without them the colons are no host.
           {"http://[2001:db8::1]:3128", "http://[2001:db8::1]:3128", "http://[2001:db8::1]:3128",
            "http://[2001:db8::1]:3128"},
           {"[::1]:3128", "error", "http://[::1]:3128", "http://[::1]:3128"},
           {"http://2001:db8::1:3128", "error", "error", "http://http:80"},
           {"http://[]:3128", "error", "error", "error"},
           // Escapes that decode to what no host holds.
           {"http://5%5d:3128", "error", "error", "error"},
           {"http://a%3Ab:3128", "error", "error", "error"},
           {"http://a%2Fb:3128", "error", "error", "error"},
           {"http://pro%78y.test:3128", "http://proxy.test:3128", "http://proxy.test:3128", "http://proxy.test:3128"},
           // Boost.URL 1.81 reads no zone id in a URL.
           {"http://[fe80::1%25eth0]:3128", "error", "error", "error"},
           {"http://", "error", "error", "error"},
           {"", "error", "error", "error"},
           // Without a scheme: an authority for the client, none for CONNECT.
           {"proxy.test:3128", "error", "http://proxy.test:3128", "http://proxy.test:3128"},
           {"httpbin.test:3128", "error", "http://httpbin.test:3128", "http://httpbin.test:3128"},
           {"//proxy.test:3128", "http://proxy.test:3128", "error", "error"},
           {" proxy.test:3128\t", "error", "http://proxy.test:3128", "http://proxy.test:3128"},
           // SOCKS5 only for the client's own traffic; the devices' clients read it as a host.
           {"socks5://proxy.test:1080", "error", "socks5://proxy.test:1080", "http://socks5:80"},
           {"SOCKS5H://u%3A:p%40@[::1]", "error", "socks5h://[::1]:1080|u:|p@", "error"},
           {"socks4://proxy.test:1080", "error", "error", "http://socks4:80"},
           {"ftp://proxy.test", "error", "error", "http://ftp:80"},
           // User information: kept, percent-decoded, also when empty.
           {"http://us%20er:p%40ss@proxy.test:3128", "http://proxy.test:3128|us er|p@ss",
            "http://proxy.test:3128|us er|p@ss", "http://proxy.test:3128|us er|p@ss"},
           {"http://user@proxy.test", "http://proxy.test:80|user|", "http://proxy.test:80|user|",
            "http://proxy.test:80|user|"},
           {"http://:@proxy.test", "http://proxy.test:80||", "http://proxy.test:80||", "http://proxy.test:80||"},
           {"http://a%3Ab:c%3Ad@[::1]:1", "http://[::1]:1|a:b|c:d", "http://[::1]:1|a:b|c:d", "http://[::1]:1|a:b|c:d"},
           {"user:pw@proxy.test:3128", "error", "http://proxy.test:3128|user|pw", "http://proxy.test:3128|user|pw"},
           {"http://us%zzer@proxy.test", "error", "error", "error"},
           // A name with escaped brackets would write back as another address.
           {"http://pro%5Bxy%5D.test:3128", "error", "error", "error"},
       }) {
    ProxyURL url;
    EXPECT_EQ(shown(parseProxyURL(c.text, url), url), c.asURL) << "URL: " << c.text;
    EXPECT_EQ(shown(parseProxyVariable(c.text, url), url), c.asVariable) << "variable: " << c.text;
    EXPECT_EQ(shown(parseProxyValue(c.text, url), url), c.asValue) << "value: " << c.text;
  }
}

TEST(ProxyURL, CredentialsBecomeBasicAuthorization) {
  ProxyURL url;
  ASSERT_FALSE(parseProxyValue("http://us%20er:p%40ss@proxy.test:3128", url));
  EXPECT_EQ(url.basicAuthorization(), "Basic dXMgZXI6cEBzcw==");
  ASSERT_FALSE(parseProxyValue("http://:@proxy.test:3128", url));
  EXPECT_EQ(url.basicAuthorization(), "Basic Og==");
  ASSERT_FALSE(parseProxyValue("proxy.test:3128", url));
  EXPECT_EQ(url.basicAuthorization(), "");
}

// Error texts reach the log and the devices' answers: a value that cannot
// be read is named with its password replaced, whatever made it unreadable.
TEST(ProxyURL, ErrorsNameTheValueWithoutItsPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:S3CRET@proxy.test:70000", "http://user:xxxxx@proxy.test:70000"},
      {"http://us%zzer:S3CRET@proxy.test:3128", "http://us%zzer:xxxxx@proxy.test:3128"},
      {"user:S3CRET@proxy.test:99999", "user:xxxxx@proxy.test:99999"},
      {"http://user:S3C/RET@proxy.test:3128", "http://user:xxxxx@proxy.test:3128"},
      {"http://user:S3CRET@[::1", "http://user:xxxxx@[::1"},
      {"http://user:p@S3CRET@proxy.test:x", "http://user:xxxxx@proxy.test:x"},
  };
  for (const auto& [text, named] : cases) {
    ProxyURL url;
    const common::Error errors[] = {parseProxyURL(text, url), parseProxyVariable(text, url), parseProxyValue(text, url)};
    EXPECT_TRUE(errors[0]) << text;
    for (const common::Error& error : errors) {
      if (!error) continue;
      EXPECT_EQ(error->find("S3C"), std::string::npos) << *error;
      if (error->starts_with("invalid")) {
        EXPECT_NE(error->find(named), std::string::npos) << *error;
      }
    }
  }
}

// Sets a variable for one test and puts the old state back.
class Variable {
 public:
  Variable(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    value ? setenv(name_.c_str(), value, 1) : unsetenv(name_.c_str());
  }
  ~Variable() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(ProxyURL, UpperCaseVariableFirst) {
  struct Precedence {
    const char* upper;
    const char* lower;
    std::string name;
    std::string value;
  };
  for (const Precedence& c : std::vector<Precedence>{
           {"http://upper:1", "http://lower:2", "VANTREL_TEST_PROXY", "http://upper:1"},
           {"", "http://lower:2", "vantrel_test_proxy", "http://lower:2"},
           {nullptr, "http://lower:2", "vantrel_test_proxy", "http://lower:2"},
           {"http://upper:1", nullptr, "VANTREL_TEST_PROXY", "http://upper:1"},
           {nullptr, "", "VANTREL_TEST_PROXY", ""},
       }) {
    Variable upper("VANTREL_TEST_PROXY", c.upper);
    Variable lower("vantrel_test_proxy", c.lower);
    const ProxyVariable got = proxyVariable("VANTREL_TEST_PROXY");
    EXPECT_EQ(got.name, c.name) << (c.upper ? c.upper : "unset") << " / " << (c.lower ? c.lower : "unset");
    EXPECT_EQ(got.value, c.value) << (c.upper ? c.upper : "unset") << " / " << (c.lower ? c.lower : "unset");
  }
}

}  // namespace
}  // namespace net
