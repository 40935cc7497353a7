#pragma once

// What a node run outside the dev cloud (sshd behind a TLS server, for
// benchmarks) needs from it, written as files into a folder:
//
//   ca.pem            the CA that issued every certificate (clients' included)
//   node.pem          a node server certificate (localhost, 127.0.0.1) ...
//   node.key          ... and its private key (mode 0600)
//   authorized_keys   the sessions' SSH public key, one OpenSSH line
//   passwd            one passwd(5) line per session's SSH user, appended as
//                     each session starts, with the dev cloud's own uid and
//                     gid (for an sshd under nss_wrapper, which only logs in
//                     users it can look up)

#include <string>

#include "devcloud/credentials/credentials.h"

namespace devcloud {

// Writes ca.pem, node.pem, node.key and authorized_keys, and an empty passwd.
// Throws std::runtime_error naming the file that could not be written.
void WriteNodeFiles(const std::string& folder, const std::string& caPem, const Identity& node,
                    const std::string& sshPublicKey);

// Appends the user's passwd line to folder/passwd before it returns.
void AddNodeUser(const std::string& folder, const std::string& user);

}  // namespace devcloud
