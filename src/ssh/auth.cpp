#include "ssh/auth.h"

#include <libssh/libssh.h>

namespace reversessh {
namespace {

// Answers every request for a pass phrase with a refusal. Without it, the
// SSH library (or OpenSSL beneath it) asks on the terminal or standard
// input, and an encrypted key would hold the calling thread there.
int refusePassphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

bool signsLogins(enum ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_ED25519:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<AuthMethod> PublicKeyFile(const std::string& keyBytes) {
  ssh_key key = nullptr;
  // No passphrase and no prompt: the key must be unencrypted.
  if (keyBytes.empty() ||
      ssh_pki_import_privkey_base64(keyBytes.c_str(), nullptr, refusePassphrase, nullptr, &key) != SSH_OK) {
    return std::nullopt;
  }
  // The SSH library reads DSA keys but cannot sign with them (and current
  // servers refuse ssh-dss): such a key is no usable key.
  if (!ssh_key_is_private(key) || !signsLogins(ssh_key_type(key))) {
    ssh_key_free(key);
    return std::nullopt;
  }
  return AuthMethod(std::shared_ptr<ssh_key_struct>(key, ssh_key_free));
}

HostKeyCallback InsecureIgnoreHostKey() {
  return [](const std::string&) -> common::Error { return common::NoError; };
}

}  // namespace reversessh
