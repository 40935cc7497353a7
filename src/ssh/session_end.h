#pragma once

#include <string>

#include <libssh/libssh.h>

namespace reversessh {

// True while the session is up: connected, and neither closed nor failed.
bool sessionUp(ssh_session session);

// Why a session that is no longer up ended. Read it right after the call
// that found the end: later libssh calls put texts of their own in its
// place (a forward accept that finds no channel leaves "No channel request
// of this type from server"), and then only a general cause is left.
std::string sessionEndCause(ssh_session session);

}  // namespace reversessh
