#pragma once

// The hand-off of a started session to a background copy of the client: the
// connector's JSON text travels in ".backgroundInfo" (base64, readable by
// the current user alone), the copy gets the same arguments, with the
// secrets' values hidden, plus "--backgroundinfo=DUMMY" and
// "--uid=<instance id>". The copy takes the security token and the proxy
// password from the hand-off text, never from its arguments, which every
// local user can read.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace client {

inline constexpr const char* backgroundInfoFile = ".backgroundInfo";
// A hand-off text is a few kilobytes of keys and certificates; a larger file
// is not one.
inline constexpr std::size_t maxHandOffSize = 16 * 1024 * 1024;

// Writes the hand-off file and starts the copy; returns once the copy has
// taken the file (or has ended, or was ended for not taking it in time).
// Starts in the same folder hand off one at a time, so each copy takes its
// own start's file. Failures end the process with a critical record.
void gotoBackground();

// How the copy started by gotoBackground ended ("exit status 1",
// "signal 9 (Killed)"), or none while it runs or when it is not known.
std::optional<std::string> backgroundCopyEnding();

// How stopBackgroundCopy found the copy end.
enum class CopyEnding {
  Before,     // it had ended already, or none was started
  OnRequest,  // it took the stop request: it ended its session itself
  Forced,     // it did not end on the request in time and was ended
};

// Ends the copy started by gotoBackground as the stop command ends a
// client (asked, 5 s of grace, then forced) and returns once it has ended:
// that copy alone, never another client of the machine.
CopyEnding stopBackgroundCopy();

// In the copy: reads and deletes the hand-off file, and keeps its text in
// backgroundInfo. A file that cannot be read ends the process.
void restoreBackgroundInfo();

// What stands in the copy's arguments for the value of the security token
// and of the outgoing proxy password.
inline constexpr const char* hiddenValue = "HIDDEN";

// The arguments with the values of "--securitytoken"/"-s",
// "--outgoingproxypass" and "--outgoingproxy" replaced by hiddenValue, in
// every form the command line takes them ("-s v", "-sv", "-fs v",
// "--securitytoken=v", ...).
std::vector<std::string> withoutSecrets(const std::vector<std::string>& arguments);

// The copy's arguments: the foreground's without secrets, argument 0 first,
// then the two hidden flags.
std::vector<std::string> backgroundArguments(const std::vector<std::string>& arguments, const std::string& instanceId);

}  // namespace client
