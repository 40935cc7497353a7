#include "client/service_notice.h"

namespace client {

// The client runs as a console program there; no manager waits on it.
void noticeReady(const std::string& /*status*/) {}

void noticeStopping() {}

}  // namespace client
