// Writes one keystore of every format the reader knows into a folder: the
// keystore fuzz target's seeds, committed in corpus/keystore.

#include <filesystem>
#include <fstream>
#include <iostream>

#include "devcloud/credentials/credentials.h"
#include "fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <folder>\n";
    return 2;
  }
  using namespace ghostunnel::fixtures;
  std::filesystem::path folder(argv[1]);
  std::filesystem::create_directories(folder);
  auto ca = devcloud::CertificateAuthority::Create("Fuzz CA");
  auto client = ca.IssueClient("fuzz-client");

  JavaKeystoreWriter jks(JavaKeystoreWriter::Kind::Jks);
  jks.AddPrivateKey("client", client.privateKeyPem, {client.certificatePem, ca.CertificatePem()});
  jks.AddTrustedCertificate("ca", ca.CertificatePem());
  JavaKeystoreWriter jceks(JavaKeystoreWriter::Kind::Jceks);
  jceks.AddPrivateKey("client", client.privateKeyPem, {client.certificatePem});
  jceks.AddSecretKey("secret");

  const std::pair<const char*, std::string> seeds[] = {
      {"pem", client.certificatePem + client.privateKeyPem + ca.CertificatePem()},
      {"der", certificateDer(client.certificatePem)},
      {"pkcs7", pkcs7Certificates({client.certificatePem, ca.CertificatePem()})},
      {"pkcs12", devcloud::Pkcs12Keystore(client, ca.CertificatePem())},
      {"jks", jks.Bytes()},
      {"jceks", jceks.Bytes()},
  };
  for (const auto& [name, bytes] : seeds) std::ofstream(folder / name, std::ios::binary) << bytes;
  return 0;
}
