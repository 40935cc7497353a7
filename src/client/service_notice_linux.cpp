#include <systemd/sd-daemon.h>

#include "client/service_notice.h"

namespace client {

// sd_notify finds the manager by NOTIFY_SOCKET and returns 0 without it.
// The variable stays set: the programs the client starts never notify.
void noticeReady(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void noticeStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace client
