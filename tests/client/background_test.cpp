#include "client/background.h"

#include <gtest/gtest.h>

namespace client {
namespace {

// Every form the command line takes the two secrets in; everything else,
// values that look like flags included, stays as it was.
TEST(BackgroundArguments, HideTheSecretsInEveryForm) {
  using Args = std::vector<std::string>;
  const std::pair<Args, Args> cases[] = {
      {{"vc", "start", "-c", "acme", "-s", "T0KEN"}, {"vc", "start", "-c", "acme", "-s", "HIDDEN"}},
      {{"vc", "start", "-sT0KEN", "-cacme"}, {"vc", "start", "-sHIDDEN", "-cacme"}},
      {{"vc", "start", "-fvs", "T0KEN"}, {"vc", "start", "-fvs", "HIDDEN"}},
      {{"vc", "start", "-fsT0KEN"}, {"vc", "start", "-fsHIDDEN"}},
      {{"vc", "start", "--securitytoken", "T0KEN"}, {"vc", "start", "--securitytoken", "HIDDEN"}},
      {{"vc", "start", "--securitytoken=T0KEN"}, {"vc", "start", "--securitytoken=HIDDEN"}},
      {{"vc", "start", "--securitytoken="}, {"vc", "start", "--securitytoken=HIDDEN"}},
      {{"vc", "start", "--outgoingproxypass", "pa ss", "--outgoingproxyuser", "bob"},
       {"vc", "start", "--outgoingproxypass", "HIDDEN", "--outgoingproxyuser", "bob"}},
      {{"vc", "start", "--outgoingproxypass=p=w"}, {"vc", "start", "--outgoingproxypass=HIDDEN"}},
      // A proxy URL may carry the password; the copy takes its proxy from the hand-off.
      {{"vc", "start", "--outgoingproxy", "http://u:pw@p:1", "-f"}, {"vc", "start", "--outgoingproxy", "HIDDEN", "-f"}},
      {{"vc", "start", "--outgoingproxy=socks5h://u:pw@p"}, {"vc", "start", "--outgoingproxy=HIDDEN"}},
      // Values of other flags are not flags, whatever they look like.
      {{"vc", "start", "-c", "-s", "--logfile", "--securitytoken", "-sT0KEN"},
       {"vc", "start", "-c", "-s", "--logfile", "--securitytoken", "-sHIDDEN"}},
      {{"vc", "start", "-cs", "-s", "T0KEN"}, {"vc", "start", "-cs", "-s", "HIDDEN"}},
      // Repeated: every occurrence, as the last one wins.
      {{"vc", "start", "-s", "OLD", "-s", "NEW"}, {"vc", "start", "-s", "HIDDEN", "-s", "HIDDEN"}},
      // Argument 0 is the program, whatever its name.
      {{"-s", "start", "-f"}, {"-s", "start", "-f"}},
      {{"vc", "start", "-s"}, {"vc", "start", "-s"}},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(withoutSecrets(given), expected) << ::testing::PrintToString(given);
  }
}

TEST(BackgroundArguments, EndWithTheTwoHiddenFlags) {
  EXPECT_EQ(backgroundArguments({"./vc", "start", "-c", "acme", "-s", "T0KEN", "-f"}, "6f1c2a9e"),
            (std::vector<std::string>{"./vc", "start", "-c", "acme", "-s", "HIDDEN", "-f", "--backgroundinfo=DUMMY",
                                      "--uid=6f1c2a9e"}));
}

}  // namespace
}  // namespace client
