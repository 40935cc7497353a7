#include "ssh/auth.h"

#include <libssh/libssh.h>

namespace reversessh {

std::optional<AuthMethod> PublicKeyFile(const std::string& keyBytes) {
  ssh_key key = nullptr;
  // No passphrase and no prompt: the key must be unencrypted.
  if (keyBytes.empty() ||
      ssh_pki_import_privkey_base64(keyBytes.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return std::nullopt;
  }
  if (!ssh_key_is_private(key)) {
    ssh_key_free(key);
    return std::nullopt;
  }
  return AuthMethod(std::shared_ptr<ssh_key_struct>(key, ssh_key_free));
}

HostKeyCallback InsecureIgnoreHostKey() {
  return [](const std::string&) -> common::Error { return common::NoError; };
}

}  // namespace reversessh
