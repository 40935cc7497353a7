// PublicKeyFile with the key formats a tunnel record may carry, each made by
// the standard tools; a key that gives a method must also log in to a node,
// and an encrypted key gives none without waiting for a pass phrase.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tunnel_fixture.h"

namespace {

using namespace std::chrono_literals;

struct KeyCase {
  const char* name;
  const char* command;  // writes the private key to "$KEY"; empty: `text` is the key
  const char* text;
  bool usable;
};

const KeyCase kKeys[] = {
    {"RSA PKCS#1 PEM", "openssl genrsa -traditional -out \"$KEY\" 2048", "", true},
    {"EC P-256 SEC 1 PEM", "openssl ecparam -name prime256v1 -genkey -noout -out \"$KEY\"", "", true},
    {"ed25519 OpenSSH", "ssh-keygen -q -t ed25519 -N '' -f \"$KEY\"", "", true},
    {"RSA OpenSSH", "ssh-keygen -q -t rsa -b 2048 -N '' -f \"$KEY\"", "", true},
    // Not built into the SSH library, and refused by current servers anyway.
    {"DSA PEM", "openssl dsaparam -genkey -noout -out \"$KEY\" 1024", "", false},
    {"passphrase-protected ed25519", "ssh-keygen -q -t ed25519 -N secret -f \"$KEY\"", "", false},
    {"garbage", "", "-----BEGIN RSA PRIVATE KEY-----\nbm90IGEga2V5\n-----END RSA PRIVATE KEY-----\n", false},
    {"empty", "", "", false},
};

class PublicKeyFileCase : public ::testing::TestWithParam<KeyCase>, public sshtest::NodeFixture {};

TEST_P(PublicKeyFileCase, GivesAMethodOnlyForUsableKeysAndThatMethodLogsIn) {
  const KeyCase& c = GetParam();
  std::string privateKey = c.text;
  if (*c.command != '\0') {
    const std::string path = (dir / "key").string();
    const std::string command = "KEY='" + path + "'; " + c.command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    privateKey = testsupport::readFile(path);
    if (c.usable) {
      ASSERT_EQ(std::system(("ssh-keygen -y -f '" + path + "' > '" + path + ".pub'").c_str()), 0);
      node->Authorize("tunnel", testsupport::readFile(path + ".pub"));
    }
  }

  EXPECT_EQ(reversessh::PublicKeyFile(privateKey).has_value(), c.usable);

  // Without a method every attempt fails at authentication: four of them,
  // then the failure callback.
  reversessh::SSHtunnel tunnel = Tunnel(sshtest::unusedPort(), sshtest::unusedPort(), privateKey);
  std::vector<sshtest::Outcome> outcomes;
  tunnel.Start(
      [&](bool result, reversessh::SSHtunnel&, common::Error err) {
        outcomes.push_back({result, err});
        if (result) node->Stop();  // ends the session; the retries then fail
      },
      *logger);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.front().result, c.usable) << outcomes.front().err.value_or("");
  if (!c.usable) {
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_NE(outcomes[0].err.value_or("").find("unable to authenticate"), std::string::npos)
        << outcomes[0].err.value_or("");
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PublicKeyFileCase, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& param) {
                           std::string name;
                           for (const char* p = param.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// Encrypted keys in each format PublicKeyFile reads, made with the pass
// phrase "secret".
struct EncryptedKeyCase {
  const char* name;
  const char* command;  // writes the key to "$KEY"
};

const EncryptedKeyCase kEncryptedKeys[] = {
    {"RSA PKCS#1 with Proc-Type", "openssl genrsa -traditional -aes128 -passout pass:secret -out \"$KEY\" 2048"},
    {"EC SEC 1 with Proc-Type",
     "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes128 -passout pass:secret -out \"$KEY\""},
    {"PKCS#8 encrypted",
     "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-128-cbc -pass pass:secret -out \"$KEY\""},
    {"OpenSSH with a pass phrase", "ssh-keygen -q -t ed25519 -N secret -f \"$KEY\""},
};

// Each key is tried in a child process without a terminal whose standard
// input is a pipe that stays open and silent: a pass phrase prompt would
// wait there, and the child is killed when the bound is up.
TEST(PublicKeyFile, EncryptedKeysGiveNoMethodAndNeverAskForAPassPhrase) {
  testsupport::TempDir dir;
  const std::string path = (dir / "key").string();
  for (const EncryptedKeyCase& c : kEncryptedKeys) {
    SCOPED_TRACE(c.name);
    const std::string command = "KEY='" + path + "'; rm -f \"$KEY\"; " + c.command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The key is sound and really needs its pass phrase.
    ASSERT_EQ(std::system(("ssh-keygen -y -P secret -f '" + path + "' >/dev/null 2>&1").c_str()), 0);
    ASSERT_NE(std::system(("ssh-keygen -y -P '' -f '" + path + "' >/dev/null 2>&1").c_str()), 0);
    const std::string key = testsupport::readFile(path);

    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const std::string errorPath = (dir / "stderr").string();
    const pid_t child = ::fork();
    if (child == 0) {
      ::setsid();  // no controlling terminal
      ::dup2(input[0], STDIN_FILENO);
      const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(error, STDERR_FILENO);
      ::_exit(reversessh::PublicKeyFile(key).has_value() ? 1 : 0);
    }
    ::close(input[0]);
    int status = 0;
    const bool ended = testsupport::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ::close(input[1]);
    EXPECT_TRUE(ended) << "still waiting for a pass phrase";
    if (!ended) continue;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an encrypted key gave a method";
    EXPECT_EQ(testsupport::readFile(errorPath).find("pass"), std::string::npos) << testsupport::readFile(errorPath);
  }
}

}  // namespace
