#pragma once

// What a service manager that waits for the client learns: systemd's
// readiness protocol on Linux (a unit of Type=notify); nothing on Windows.
// Each call is a no-op when no manager listens.

#include <string>

namespace client {

// The session serves devices: the launch wave is over with a channel up.
void noticeReady(const std::string& status);
// The clean stop has begun.
void noticeStopping();

}  // namespace client
