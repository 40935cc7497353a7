#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

struct ssh_key_struct;

namespace reversessh {

// Public-key authentication with one private key.
class AuthMethod {
 public:
  explicit AuthMethod(std::shared_ptr<ssh_key_struct> key) : key_(std::move(key)) {}
  ssh_key_struct* Key() const { return key_.get(); }

 private:
  std::shared_ptr<ssh_key_struct> key_;
};

// The method that signs with the private key in keyBytes: one unencrypted
// PEM key (PKCS#1 RSA, SEC 1 EC) or an OpenSSH-format key (RSA, ECDSA,
// ed25519). Bytes that hold no usable key give no method; DSA keys are among
// them, as the SSH library is built without DSA, and so are encrypted keys:
// no pass phrase is ever asked for.
std::optional<AuthMethod> PublicKeyFile(const std::string& keyBytes);

// Judges the host key a server presents, given as "SHA256:<base64>"; an
// error ends the connection attempt.
using HostKeyCallback = std::function<common::Error(const std::string& fingerprint)>;

// Accepts every host key: for connections whose transport has already
// verified the peer (the TLS tunnel to the node).
HostKeyCallback InsecureIgnoreHostKey();

// How the client logs in.
struct ClientConfig {
  std::string User;
  std::vector<AuthMethod> Auth;
  HostKeyCallback HostKey;  // required: an empty one refuses every server
  // Bound of the TCP connect, and of every wait of the handshake and login.
  std::chrono::seconds Timeout{30};
};

}  // namespace reversessh
