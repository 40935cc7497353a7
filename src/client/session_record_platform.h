#pragma once

// What the session records need from the system: session_record_linux.cpp
// and session_record_windows.cpp.

#include <filesystem>
#include <string>

namespace client {

// The current user's private folder for the records, created when missing;
// empty when there is none that only this user may change.
std::filesystem::path sessionRecordFolder();

long currentProcessId();

// What tells one process apart from a later one with the same id (its
// start time); empty when no such process runs.
std::string processStartMark(long pid);

}  // namespace client
