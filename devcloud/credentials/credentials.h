#pragma once

// Credentials the dev cloud makes in memory at start: a CA, certificates it
// issues for node servers and clients, the client keystore a tunnel carries,
// and the SSH key pair of a session.

#include <memory>
#include <string>
#include <vector>

namespace devcloud {

// A certificate and its private key, both PEM text.
struct Identity {
  std::string certificatePem;
  std::string privateKeyPem;
};

class CertificateAuthority {
 public:
  // A self-signed CA with a fresh EC P-256 key, valid from a day ago for a year.
  static CertificateAuthority Create(const std::string& commonName);

  const std::string& CertificatePem() const { return certificatePem_; }

  // A TLS server certificate whose subject alternative names are the given
  // DNS names and IP addresses (IPv4 or IPv6 text).
  Identity IssueServer(const std::string& commonName, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses) const;

  // The same for a server whose key is RSA of the given size.
  Identity IssueRsaServer(const std::string& commonName, int rsaBits, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses) const;

  // A TLS client certificate with the common name as its subject.
  Identity IssueClient(const std::string& commonName) const;

  // A CA whose certificate this CA issues (so it is not self-signed).
  CertificateAuthority IssueIntermediate(const std::string& commonName) const;

 private:
  struct Key;
  CertificateAuthority(std::shared_ptr<const Key> key, std::string certificatePem)
      : key_(std::move(key)), certificatePem_(std::move(certificatePem)) {}

  std::shared_ptr<const Key> key_;
  std::string certificatePem_;
};

// A PKCS#12 store (DER bytes) holding the identity's key, its certificate and
// the CA certificates of caPem, protected by the empty password.
std::string Pkcs12Keystore(const Identity& identity, const std::string& caPem);

// An RSA key for SSH logins: the private key as PKCS#1 PEM
// ("-----BEGIN RSA PRIVATE KEY-----") and the public key in the one-line
// authorized-keys form "ssh-rsa AAAA...".
struct SshKeyPair {
  std::string privateKeyPem;
  std::string publicKeyOpenSsh;
};
SshKeyPair MakeSshKey();

}  // namespace devcloud
