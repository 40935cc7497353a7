#include "ghostunnel/keystore.h"

#include <gtest/gtest.h>

#include <functional>

#include "devcloud/credentials/credentials.h"
#include "fixtures.h"
#include "ghostunnel/certificate.h"
#include "ghostunnel/derivation_budget.h"

namespace ghostunnel {
namespace {

using devcloud::CertificateAuthority;
using devcloud::Identity;
using fixtures::JavaKeystoreWriter;

// One CA, a client identity and a second, unrelated identity for the whole suite.
struct Credentials {
  CertificateAuthority ca = CertificateAuthority::Create("Keystore test CA");
  Identity client = ca.IssueClient("keystore-client");
  Identity other = ca.IssueClient("someone-else");
};

const Credentials& credentials() {
  static const Credentials* c = new Credentials();
  return *c;
}

std::string bagAttributesPem() {
  const auto& c = credentials();
  return "Bag Attributes\n    friendlyName: client\nsubject=/CN=keystore-client\n" + c.client.certificatePem +
         "Bag Attributes\n    friendlyName: client\nKey Attributes: <No Attributes>\n" + c.client.privateKeyPem;
}

std::string jks() {
  const auto& c = credentials();
  JavaKeystoreWriter writer(JavaKeystoreWriter::Kind::Jks);
  writer.AddPrivateKey("client", c.client.privateKeyPem, {c.client.certificatePem, c.ca.CertificatePem()});
  writer.AddTrustedCertificate("ca", c.ca.CertificatePem());
  return writer.Bytes();
}

std::string jceks() {
  const auto& c = credentials();
  JavaKeystoreWriter writer(JavaKeystoreWriter::Kind::Jceks);
  writer.AddPrivateKey("client", c.client.privateKeyPem, {c.client.certificatePem, c.ca.CertificatePem()});
  writer.AddSecretKey("aes");
  writer.AddTrustedCertificate("after-the-secret", c.ca.CertificatePem());
  return writer.Bytes();
}

struct FormatCase {
  const char* name;
  std::function<std::string()> input;
  KeystoreFormat format;
  std::vector<std::string> blockTypes;
  const char* loadError;  // nullptr: the key pair loads, its leaf is the client's
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class KeystoreFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(KeystoreFormats, ReadAndLoad) {
  const FormatCase& c = GetParam();
  std::string input = c.input();
  EXPECT_EQ(guessKeystoreFormat(input), c.format);

  std::vector<PemBlock> blocks;
  common::Error unguessable("unable to guess format for input stream");
  EXPECT_EQ(readKeystore(input, blocks), c.format == KeystoreFormat::Unknown ? unguessable : common::NoError);
  std::vector<std::string> types;
  for (const auto& block : blocks) types.push_back(block.Type);
  EXPECT_EQ(types, c.blockTypes);

  std::shared_ptr<certificate> cert;
  common::Error err = buildCertificate(input, cert);
  if (c.loadError == nullptr) {
    ASSERT_EQ(err, common::NoError);
    auto pair = cert->getCertificate();
    EXPECT_EQ(fixtures::certificateDer(credentials().client.certificatePem), derOf(pair->Leaf(), i2d_X509));
  } else {
    EXPECT_EQ(err, c.loadError);
    EXPECT_EQ(cert, nullptr);
  }
}

const auto& C = credentials;
INSTANTIATE_TEST_SUITE_P(
    AllFormats, KeystoreFormats,
    ::testing::Values(
        FormatCase{"PemCertificateThenKey", [] { return C().client.certificatePem + C().client.privateKeyPem; }, KeystoreFormat::Pem,
                   {"CERTIFICATE", "PRIVATE KEY"}, nullptr},
        FormatCase{"PemKeyFirstThenChain", [] { return C().client.privateKeyPem + C().client.certificatePem + C().ca.CertificatePem(); },
                   KeystoreFormat::Pem, {"PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"}, nullptr},
        FormatCase{"PemWithBagAttributes", bagAttributesPem, KeystoreFormat::Pem, {"CERTIFICATE", "PRIVATE KEY"}, nullptr},
        FormatCase{"PemTwoKeysFirstMatches",
                   [] { return C().client.privateKeyPem + C().other.privateKeyPem + C().client.certificatePem; }, KeystoreFormat::Pem,
                   {"PRIVATE KEY", "PRIVATE KEY", "CERTIFICATE"}, nullptr},
        FormatCase{"PemFirstKeyIsAnothers",
                   [] { return C().other.privateKeyPem + C().client.privateKeyPem + C().client.certificatePem; }, KeystoreFormat::Pem,
                   {"PRIVATE KEY", "PRIVATE KEY", "CERTIFICATE"}, "tls: private key does not match public key"},
        FormatCase{"PemKeyWithoutCertificate", [] { return C().client.privateKeyPem; }, KeystoreFormat::Pem, {"PRIVATE KEY"},
                   "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
        FormatCase{"PemCertificateOfAnotherKey", [] { return C().other.certificatePem + C().client.privateKeyPem; }, KeystoreFormat::Pem,
                   {"CERTIFICATE", "PRIVATE KEY"}, "tls: private key does not match public key"},
        FormatCase{"PemKeyThatDoesNotParse",
                   [] { return C().client.certificatePem + "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n"; },
                   KeystoreFormat::Pem, {"CERTIFICATE", "PRIVATE KEY"}, "tls: failed to parse private key"},
        FormatCase{"DerCertificates",
                   [] { return fixtures::certificateDer(C().client.certificatePem) + fixtures::certificateDer(C().ca.CertificatePem()); },
                   KeystoreFormat::Der, {"CERTIFICATE", "CERTIFICATE"}, "tls: failed to find \"PRIVATE KEY\" PEM block in key input"},
        FormatCase{"Pkcs7", [] { return fixtures::pkcs7Certificates({C().client.certificatePem, C().ca.CertificatePem()}); },
                   KeystoreFormat::Pkcs7, {"CERTIFICATE", "CERTIFICATE"}, "tls: failed to find \"PRIVATE KEY\" PEM block in key input"},
        FormatCase{"Pkcs12EmptyPassword", [] { return devcloud::Pkcs12Keystore(C().client, C().ca.CertificatePem()); },
                   KeystoreFormat::Pkcs12, {"CERTIFICATE", "CERTIFICATE", "PRIVATE KEY"}, nullptr},
        FormatCase{"Pkcs12OtherPassword", [] { return fixtures::pkcs12WithPassword(C().client, "secret"); }, KeystoreFormat::Pkcs12, {},
                   "tls: failed to find any PEM data in certificate input"},
        FormatCase{"Jks", jks, KeystoreFormat::Jks, {"PRIVATE KEY", "CERTIFICATE", "CERTIFICATE", "CERTIFICATE"}, nullptr},
        FormatCase{"JksTruncated", [] { return jks().substr(0, 300); }, KeystoreFormat::Jks, {},
                   "tls: failed to find any PEM data in certificate input"},
        FormatCase{"JceksStopsAtSecretKey", jceks, KeystoreFormat::Jceks, {"PRIVATE KEY", "CERTIFICATE", "CERTIFICATE"}, nullptr},
        FormatCase{"Garbage", [] { return std::string("\x01\x02garbage that is no keystore"); }, KeystoreFormat::Unknown, {},
                   "unable to guess format for input stream"},
        FormatCase{"Empty", [] { return std::string(); }, KeystoreFormat::Unknown, {}, "unable to guess format for input stream"}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return p.param.name; });

// PKCS#12 layouts of OpenSSL's own writer: the leaf first, then the CA, then the key.
struct Pkcs12LayoutCase {
  const char* name;
  fixtures::Pkcs12Layout layout;
};

void PrintTo(const Pkcs12LayoutCase& c, std::ostream* os) { *os << c.name; }

class Pkcs12Layouts : public ::testing::TestWithParam<Pkcs12LayoutCase> {};

TEST_P(Pkcs12Layouts, LeafCaAndKeyAreRead) {
  const auto& c = credentials();
  std::string store = fixtures::pkcs12WithLayout(c.client, c.ca.CertificatePem(), GetParam().layout);
  std::vector<PemBlock> blocks;
  ASSERT_EQ(readKeystore(store, blocks), common::NoError);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (PemBlock{"CERTIFICATE", fixtures::certificateDer(c.client.certificatePem)}));
  EXPECT_EQ(blocks[1], (PemBlock{"CERTIFICATE", fixtures::certificateDer(c.ca.CertificatePem())}));
  EXPECT_EQ(blocks[2], (PemBlock{"PRIVATE KEY", fixtures::privateKeyDer(c.client.privateKeyPem)}));
}

INSTANTIATE_TEST_SUITE_P(
    OpenSslWriter, Pkcs12Layouts,
    ::testing::Values(Pkcs12LayoutCase{"Defaults", {}}, Pkcs12LayoutCase{"WithoutMac", {.macIterations = -1}},
                      Pkcs12LayoutCase{"PlainKeyBag", {.plainKey = true}},
                      Pkcs12LayoutCase{"PlainCertificates", {.plainCertificates = true}},
                      // The highest counts real stores use, on every derivation: well within the budget.
                      Pkcs12LayoutCase{"SixHundredThousandIterations", {.iterations = 600'000, .macIterations = 600'000}}),
    [](const ::testing::TestParamInfo<Pkcs12LayoutCase>& p) { return p.param.name; });

// Stores that ask for more key-derivation work than one keystore may cost
// are refused before the work, at whatever place they state it.
struct HostileCase {
  const char* name;
  std::function<std::string()> store;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileKeystores : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileKeystores, TooMuchKeyDerivationWorkIsRefused) {
  std::shared_ptr<certificate> cert;
  EXPECT_EQ(buildCertificate(GetParam().store(), cert), "keystore asks for more key-derivation work than allowed (over 5000000 iterations)");
  EXPECT_EQ(cert, nullptr);
}

constexpr long nearTwoTo31 = 2'147'483'647;
constexpr long overBudget = keystoreDerivationBudget + 1;

// A real key (1000 iterations) first when asked, then a key stating the count.
std::string jceksStatingIterations(long iterations, bool realKeyFirst = false) {
  const auto& c = credentials();
  JavaKeystoreWriter writer(JavaKeystoreWriter::Kind::Jceks);
  if (realKeyFirst) writer.AddPrivateKey("client", c.client.privateKeyPem, {c.client.certificatePem});
  writer.AddKeyStatingIterations("costly", iterations);
  return writer.Bytes();
}

using fixtures::pkcs12StatingWork;
using fixtures::StatedWork;
INSTANTIATE_TEST_SUITE_P(
    StatedWork, HostileKeystores,
    ::testing::Values(HostileCase{"Pkcs12Mac", [] { return pkcs12StatingWork(StatedWork::Mac, nearTwoTo31); }},
                      HostileCase{"Pkcs12EncryptedPart", [] { return pkcs12StatingWork(StatedWork::EncryptedPart, nearTwoTo31); }},
                      HostileCase{"Pkcs12Key", [] { return pkcs12StatingWork(StatedWork::ShroudedKey, nearTwoTo31); }},
                      HostileCase{"Pkcs12KeyPbkdf2", [] { return pkcs12StatingWork(StatedWork::ShroudedKeyPbkdf2, nearTwoTo31); }},
                      HostileCase{"Pkcs12KeyScrypt", [] { return pkcs12StatingWork(StatedWork::ShroudedKeyScrypt, overBudget); }},
                      // The key alone fits the budget; with the one iteration of the part around it the store does not.
                      HostileCase{"Pkcs12KeyInsideEncryptedPart",
                                  [] { return pkcs12StatingWork(StatedWork::ShroudedKeyInEncryptedPart, keystoreDerivationBudget); }},
                      HostileCase{"JceksKey", [] { return jceksStatingIterations(nearTwoTo31); }},
                      // As above: each key alone fits, together they don't.
                      HostileCase{"JceksKeysTogether",
                                  [] { return jceksStatingIterations(keystoreDerivationBudget - 999, /*realKeyFirst=*/true); }}),
    [](const ::testing::TestParamInfo<HostileCase>& p) { return p.param.name; });

TEST(KeystoreTest, JksKeyFromAnotherPasswordYieldsOnlyTheChain) {
  std::string store = jks();
  // Flip a byte inside the protected key: its check digest no longer matches.
  size_t keyOffset = 12 + 4 + 2 + 6 + 8 + 4 + 60;
  store[keyOffset] = static_cast<char>(store[keyOffset] ^ 0x55);
  std::vector<PemBlock> blocks;
  EXPECT_EQ(readKeystore(store, blocks), common::NoError);
  ASSERT_FALSE(blocks.empty());
  for (const auto& block : blocks) EXPECT_EQ(block.Type, "CERTIFICATE");
}

// A damaged block hides nothing after it: every intact block is read.
TEST(KeystoreTest, DamagedPemBlocksAreSkipped) {
  const auto& c = credentials();
  const std::string damagedBody = "-----BEGIN CERTIFICATE-----\nnot*base64*at*all\n-----END CERTIFICATE-----\n";
  const std::string truncated = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n";  // no END line
  const std::string wrongEnd = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END PRIVATE KEY-----\n";
  const std::string noEndAtAll = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n";
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& damaged : {Case{"bad body", damagedBody}, Case{"truncated", truncated}, Case{"END of another type", wrongEnd}}) {
    std::vector<PemBlock> blocks = decodePemBlocks(damaged.text + c.client.certificatePem + damaged.text + c.client.privateKeyPem);
    std::vector<PemBlock> expected{{"CERTIFICATE", fixtures::certificateDer(c.client.certificatePem)},
                                   {"PRIVATE KEY", fixtures::privateKeyDer(c.client.privateKeyPem)}};
    EXPECT_EQ(blocks, expected) << damaged.name;
  }
  EXPECT_EQ(decodePemBlocks(c.client.certificatePem + noEndAtAll).size(), 1u);
}

TEST(KeystoreTest, PemBlocksRoundTrip) {
  PemBlock block{"CERTIFICATE", fixtures::certificateDer(credentials().client.certificatePem)};
  EXPECT_EQ(encodePem(block), credentials().client.certificatePem);
  EXPECT_EQ(decodePemBlocks(encodePem(block)), std::vector<PemBlock>{block});
}

}  // namespace
}  // namespace ghostunnel
