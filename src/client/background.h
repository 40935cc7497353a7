#pragma once

// The hand-off of a started session to a background copy of the client: the
// connector's JSON text travels in ".backgroundInfo" (base64, readable by
// the current user alone), the copy gets the same arguments plus
// "--backgroundinfo=DUMMY" and "--uid=<instance id>".

#include <string>
#include <vector>

namespace client {

inline constexpr const char* backgroundInfoFile = ".backgroundInfo";

// Writes the hand-off file and starts the copy; returns once it is started.
// Failures end the process with a critical record.
void gotoBackground();

// In the copy: reads and deletes the hand-off file, and keeps its text in
// backgroundInfo. A file that cannot be read ends the process.
void restoreBackgroundInfo();

// The copy's arguments: the foreground's, argument 0 first, then the two
// hidden flags.
std::vector<std::string> backgroundArguments(const std::vector<std::string>& arguments, const std::string& instanceId);

}  // namespace client
