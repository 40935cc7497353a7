#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace client {

// One flag of the start command, in the order of the help listing: the one
// source of the parser, the help and manual page, the variables and the
// settings file's keys.
struct Flag {
  const char* name;
  char shortName;  // 0: none
  const char* placeholder;
  const char* help;
  bool required;
  bool hidden;
  std::variant<std::string*, bool*> setting;
  const char* defaultText;  // given to the parser as the default value
};

const std::vector<Flag>& startFlags();

// Defines the application (named programName, the process's argument 0),
// its commands and the flags of start, bound to the settings.
void defineCommandLine(const std::string& programName);

// Parses the arguments after argument 0. Help (the help flag or the help
// command) prints its listing on standard output and ends the process with
// status 0; a parse error prints "<program>: error: <problem>, try --help"
// on standard error and ends it with status 1.
void parseCommandLine(const std::vector<std::string>& args);

// The help listing of the application, or of one command when command is
// "start", "stop" or "version".
std::string helpText(const std::string& command);

// What the help listings show, for the manual page too: "-c,
// --cloudurl=<cloud>" (indented where there is no short name) and its help.
using HelpRow = std::pair<std::string, std::string>;
struct CommandHelp {
  std::string name;
  std::string listed;  // as the overview lists it: "help [<command>]"
  std::string usage;   // after the program's name
  std::string summary;
  std::vector<HelpRow> flags;
};
// help, start, stop and version, in that order.
std::vector<CommandHelp> commandHelps();
// The flags before a command.
std::vector<HelpRow> programFlagRows();
// "Vantrel Connect, Version <version>"
std::string title();

}  // namespace client
