#include "ssh/session_end.h"

namespace reversessh {
namespace {

// libssh's words for the end of stream on the session's socket.
constexpr const char* kEndOfStream = "Socket error: disconnected";

}  // namespace

bool sessionUp(ssh_session session) {
  return ssh_is_connected(session) != 0 && (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

std::string sessionEndCause(ssh_session session) {
  // A transport or protocol failure, or the node's disconnect message, is
  // recorded as fatal; other codes belong to requests that merely failed.
  if (ssh_get_error_code(session) == SSH_FATAL) {
    const std::string text = ssh_get_error(session);
    if (text == kEndOfStream) return "ssh: session ended: the node closed the connection";
    if (!text.empty()) return "ssh: session ended: " + text;
  }
  return "ssh: session ended: the connection to the node was lost";
}

}  // namespace reversessh
