#pragma once

// Authenticating to a proxy: the challenges of its 407 answer, and the
// schemes that answer them. A scheme is an Authenticator; one lives for one
// tunnel request, so a connection-based scheme keeps its state between the
// rounds on that connection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxydialer {

// One challenge of a Proxy-Authenticate field (RFC 9110, 11.6.1).
struct Challenge {
  std::string scheme;      // as sent; schemes compare without case
  std::string parameters;  // what follows the scheme: a token68 or auth-params, as sent
};

// Every challenge of the Proxy-Authenticate fields, in order. Commas inside
// quoted strings do not split; what is not a challenge is skipped.
std::vector<Challenge> parseChallenges(const std::vector<std::string>& fields);
bool offers(const std::vector<Challenge>& challenges, std::string_view scheme);

struct Credentials {
  std::string user;
  std::string password;
  // None given: no scheme sends anything then.
  bool empty() const { return user.empty() && password.empty(); }
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Proxy-Authorization of the first request; empty: none is sent.
  virtual std::string initial() = 0;
  // Proxy-Authorization of the next request after a 407 with these
  // challenges; none: the 407 stands.
  virtual std::optional<std::string> answer(const std::vector<Challenge>& challenges) = 0;
};

// "Basic " and the Base64 form of user ":" password; empty without credentials.
std::string basicAuthorization(const Credentials& credentials);

// Basic (RFC 7617): the credentials go with the first request unless
// onlyWhenAsked, and when answerChallenge, once more after a 407 that offers
// Basic. A proxy that does not offer Basic never gets them when asked so.
class BasicAuthenticator final : public Authenticator {
 public:
  BasicAuthenticator(Credentials credentials, bool answerChallenge, bool onlyWhenAsked = false)
      : authorization_(basicAuthorization(credentials)), answerChallenge_(answerChallenge), onlyWhenAsked_(onlyWhenAsked) {}
  std::string initial() override { return onlyWhenAsked_ ? std::string() : authorization_; }
  std::optional<std::string> answer(const std::vector<Challenge>& challenges) override;

 private:
  std::string authorization_;
  bool answerChallenge_;
  bool onlyWhenAsked_;
  bool answered_ = false;
};

}  // namespace proxydialer
