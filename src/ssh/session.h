#pragma once

#include "common/error.h"

namespace reversessh {

class SSHtunnel;

// One attempt: connect and log in, ask for the forward, tell the callback,
// then serve forwarded connections until the session ends. Always gives an
// error: why the attempt failed, or why the session ended.
common::Error connectAndReverse(SSHtunnel& tunnel);

}  // namespace reversessh
