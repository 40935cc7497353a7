// vantrel-devcloud --node and --node-files: the configuration names the
// external node on every channel, and the files let a stock node (stunnel
// and sshd under nss_wrapper) take the sessions' logins: a node key that
// belongs to its certificate, the sessions' SSH public key, and each
// session's SSH user in passwd by the time its start is answered (the
// client logs in right after).

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "components/base64.h"
#include "support/devcloud_process.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace {

using testsupport::readFile;

boost::json::object startSession(const testsupport::DevCloud& cloud) {
  auto answer = testsupport::httpRequest("POST", "http://127.0.0.1:" + std::to_string(cloud.port()) +
                                                     "/client/session/start");
  EXPECT_EQ(answer.status, 200) << answer.body;
  return boost::json::parse(answer.body).as_object();
}

std::string sshUser(const boost::json::object& session) {
  std::string user(session.at("TunnelId").as_string());
  std::erase(user, '-');
  return user;
}

TEST(DevCloudExternalNode, ChannelsAndFilesServeAStockNode) {
  testsupport::TempDir dir;
  testsupport::DevCloud cloud({"--nodes", "3", "--node", "127.0.0.1:4433", "--node-files", dir.path().string()});
  ASSERT_TRUE(cloud.ready());

  // The node's key is its certificate's, and the key file is the user's alone.
  std::string certificatePem = readFile(dir / "node.pem");
  BIO* certificateText = BIO_new_mem_buf(certificatePem.data(), -1);
  std::string keyPem = readFile(dir / "node.key");
  BIO* keyText = BIO_new_mem_buf(keyPem.data(), -1);
  X509* certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
  ASSERT_NE(certificate, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(certificate, key), 1);
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO_free(certificateText);
  BIO_free(keyText);
  struct stat keyStat {};
  ASSERT_EQ(::stat((dir / "node.key").c_str(), &keyStat), 0);
  EXPECT_EQ(keyStat.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(dir / "passwd"), "");

  boost::json::object first = startSession(cloud);
  // Read at once: the user must be there before the answer went out.
  const std::string passwdAfterFirst = readFile(dir / "passwd");
  const auto& tunnel = first.at("Tunnels").as_array().at(0).as_object();
  const auto& channels = tunnel.at("Channels").as_array();
  ASSERT_EQ(channels.size(), 3u);
  for (const auto& channel : channels) EXPECT_EQ(channel.at("TargetAddress").as_string(), "127.0.0.1:4433");

  EXPECT_EQ(readFile(dir / "ca.pem"), components::decodeBase64Strict(tunnel.at("RootCa").as_string()).first);

  // authorized_keys holds the public half of the sessions' private key.
  ssh_key privateKey = nullptr;
  ssh_key publicKey = nullptr;
  const std::string privatePem = components::decodeBase64Strict(tunnel.at("SshKey").as_string()).first;
  ASSERT_EQ(ssh_pki_import_privkey_base64(privatePem.c_str(), nullptr, nullptr, nullptr, &privateKey), SSH_OK);
  const std::string authorized = readFile(dir / "authorized_keys");
  ASSERT_EQ(authorized.rfind("ssh-rsa ", 0), 0u) << authorized;
  const std::string blob = authorized.substr(8, authorized.find_first_of(" \n", 8) - 8);
  ASSERT_EQ(ssh_pki_import_pubkey_base64(blob.c_str(), SSH_KEYTYPE_RSA, &publicKey), SSH_OK);
  EXPECT_EQ(ssh_key_cmp(privateKey, publicKey, SSH_KEY_CMP_PUBLIC), 0);
  ssh_key_free(privateKey);
  ssh_key_free(publicKey);

  const std::string ids = ":x:" + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + ":";
  EXPECT_EQ(passwdAfterFirst.rfind(sshUser(first) + ids, 0), 0u) << passwdAfterFirst;
  EXPECT_EQ(passwdAfterFirst.back(), '\n');

  // A second session adds its user and keeps the first.
  boost::json::object second = startSession(cloud);
  const std::string passwdAfterSecond = readFile(dir / "passwd");
  EXPECT_EQ(passwdAfterSecond.rfind(passwdAfterFirst, 0), 0u) << passwdAfterSecond;
  EXPECT_EQ(passwdAfterSecond.substr(passwdAfterFirst.size()).rfind(sshUser(second) + ids, 0), 0u)
      << passwdAfterSecond;
}

TEST(DevCloudExternalNode, RefusesANodeWithoutPort) {
  for (const char* node : {"127.0.0.1", "127.0.0.1:", ":22", "127.0.0.1:0", "127.0.0.1:70000"}) {
    testsupport::DevCloud cloud({"--node", node});
    EXPECT_FALSE(cloud.ready()) << node;
  }
}

}  // namespace
