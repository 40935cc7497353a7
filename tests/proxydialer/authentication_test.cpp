#include "proxydialer/authentication.h"

#include <gtest/gtest.h>

namespace proxydialer {
namespace {

struct ChallengeCase {
  std::vector<std::string> fields;
  std::vector<std::pair<std::string, std::string>> challenges;
};

TEST(Challenges, SchemesAndTheirParametersFromEveryField) {
  const ChallengeCase cases[] = {
      {{"Basic realm=\"proxy\""}, {{"Basic", "realm=\"proxy\""}}},
      {{"Negotiate, NTLM", "basic realm=x"}, {{"Negotiate", ""}, {"NTLM", ""}, {"basic", "realm=x"}}},
      // Parameters split at commas stay with their challenge; a quoted comma splits nothing.
      {{"Digest realm=\"a, Basic b\", qop=\"auth\", nonce=\"n\", Basic realm=y"},
       {{"Digest", "realm=\"a, Basic b\", qop=\"auth\", nonce=\"n\""}, {"Basic", "realm=y"}}},
      {{"Negotiate YIIBhgYGKwYBBQUCoIIBejCCAXagMDAuBgkqhkiC9xIBAgIGCSqGSIb3EgECAgYKKwYBBAGCNwICHgYKKwYBBAGCNwICCg=="},
       {{"Negotiate", "YIIBhgYGKwYBBQUCoIIBejCCAXagMDAuBgkqhkiC9xIBAgIGCSqGSIb3EgECAgYKKwYBBAGCNwICHgYKKwYBBAGCNwICCg=="}}},
      // What is no challenge: parameters before any scheme, empty elements, a stray quote.
      {{"realm=x, , \"Basic\", Basic"}, {{"Basic", ""}}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& challenge : parseChallenges(c.fields)) got.emplace_back(challenge.scheme, challenge.parameters);
    EXPECT_EQ(got, c.challenges) << c.fields.front();
  }
}

TEST(BasicScheme, NeverAnEmptyHeaderAndOneAnswerToAnOfferOfBasic) {
  EXPECT_EQ(basicAuthorization({}), "");
  EXPECT_EQ(basicAuthorization({"user", ""}), "Basic dXNlcjo=");
  EXPECT_EQ(basicAuthorization({"", "pw"}), "Basic OnB3");

  const auto basicOffer = parseChallenges({"BASIC realm=x"});
  BasicAuthenticator none({}, true);
  EXPECT_EQ(none.initial(), "");
  EXPECT_EQ(none.answer(basicOffer), std::nullopt);

  BasicAuthenticator answering({"user", "secret"}, true);
  EXPECT_EQ(answering.initial(), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(answering.answer(parseChallenges({"Digest realm=x"})), std::nullopt);  // never Basic where it was not offered
  EXPECT_EQ(answering.answer(basicOffer), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(answering.answer(basicOffer), std::nullopt);  // the same credentials twice would be refused twice

  BasicAuthenticator firstOnly({"user", "secret"}, false);
  EXPECT_EQ(firstOnly.answer(basicOffer), std::nullopt);
}

}  // namespace
}  // namespace proxydialer
