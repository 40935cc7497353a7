#pragma once

// Which running client serves which session: the serving process (the
// background copy, or the one started with the foreground flag) keeps a
// private record per session in the user's runtime folder, so that
// `stop --tunnelid` can end that one client among several. The record names
// the process and when it started, so a record left by a killed client is
// recognised as stale even when its process id has been reused.

#include <optional>
#include <string>

namespace client {

// Writes this process's record for the session; removed when the process
// ends through any exit it sees. Nothing is written for an id that could
// not be a file name of its own (the service's text is not trusted).
void recordServedSession(const std::string& tunnelId);

// The process id of the running client that serves the session; none when
// no record names it or the record is stale (then it is removed).
std::optional<long> servingProcess(const std::string& tunnelId);

}  // namespace client
