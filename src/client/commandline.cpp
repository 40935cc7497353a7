#include "client/commandline.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <variant>

#include "client/environmentsecrets.h"
#include "client/settings.h"
#include "client/version.h"
#include "kelvologging/logger.h"

namespace client {

namespace {

// One flag of the start command, in the order of the help listing.
struct Flag {
  // Long name without the dashes; it is also the key for secretFromEnvironment.
  const char* name;
  char shortName;  // 0: none
  const char* placeholder;
  const char* help;
  // Puts the flag in the usage line. defineFlag lifts the demand on the parser when the
  // environment supplies the value.
  bool required;
  // Still parsed, but left out of the help listing.
  bool hidden;
  // The kind of pointer decides the kind of flag: bool* makes a switch with a --no- form,
  // std::string* an option that takes a value.
  std::variant<std::string*, bool*> setting;
  const char* defaultText;  // given to the parser as the default value
};

const std::vector<Flag>& startFlags() {
  static const std::vector<Flag> flags = {
      {"backgroundinfo", 0, "", "Used internally to pass serialized objects", false, true, &backgroundInfo, ""},
      {"uid", 0, "", "Used internally to pass UID", false, true, &uid, ""},
      {"cloudurl", 'c', "<cloud>", "Cloud url, for example: mycloud.vantrel.example", true, false, &cloudUrl, ""},
      {"securitytoken", 's', "<securitytoken>", "Security token", true, false, &securityToken, ""},
      {"foreground", 'f', "", "Run in foreground mode", false, false, &foreground, "False"},
      {"proxylog", 'l', "", "Enable proxy logging", false, false, &logProxy, "False"},
      {"verbose", 'v', "", "Enable verbose logging", false, false, &verbose, "False"},
      {"skiptests", 't', "", "Skip connectivity tests", false, false, &skipConnectivity, "True"},
      {"logfile", 0, "<full path>", "Log file full name (full PATH and filename)", false, false, &logPath, ""},
      {"bridgeproxyip", 0, "<ip>", "Bridging proxy ip (optional)", false, false, &bridgeProxyIp, ""},
      {"bridgeproxyport", 0, "<port>", "Bridging proxy port (optional)", false, false, &bridgeProxyPort, ""},
      {"outgoingproxy", 0, "<url>",
       "Outgoing proxy URL: http://, https://, socks5:// or socks5h://, with user:password@ when it asks for them "
       "(optional)",
       false, false, &outgoingProxyUrl, ""},
      {"outgoingproxyip", 0, "<ip>", "Outgoing proxy ip (optional)", false, false, &outgoingProxyIp, ""},
      {"outgoingproxyport", 0, "<port>", "Outgoing proxy port (optional)", false, false, &outgoingProxyPort, ""},
      {"outgoingproxyuser", 0, "<username>", "Outgoing proxy username (optional)", false, false,
       &outgoingProxyUsername, ""},
      {"outgoingproxypass", 0, "<password>", "Outgoing proxy password (optional)", false, false,
       &outgoingProxyPassword, ""},
      {"status-address", 0, "<ip:port>", "Serve readiness, status and metrics over HTTP on this address (optional)",
       false, false, &statusAddress, ""},
      {"reconnect-window", 0, "<duration>",
       "Keep reconnecting a channel whose node session dropped for this long, for example 10m (optional)", false,
       false, &reconnectWindow, ""},
      // What devices may reach through the bridging proxy.
      {"allow-hosts", 0, "<list>",
       "Only these hosts are served to devices, comma-separated: names, *.domain, addresses, CIDR blocks, each with "
       "an optional :port or :port-port (optional)",
       false, false, &allowHosts, ""},
      {"deny-hosts", 0, "<list>", "Hosts devices may never reach, in the form of --allow-hosts; wins over it (optional)",
       false, false, &denyHosts, ""},
  };
  return flags;
}

struct Command {
  const char* name;
  const char* help;
};
constexpr Command kHelpCommand{"help", "Show help for a command"};
constexpr Command kStartCommand{"start", "Start Vantrel Connect session"};
constexpr Command kStopCommand{"stop", "Terminates existing Vantrel Connect sessions"};
constexpr Command kVersionCommand{"version", "Show the version, the commit and the date it was built from"};
constexpr const char* kTunnelIdFlagHelp = "End only the client serving this session (the id start printed)";
constexpr const char* kLibrariesFlagHelp = "Also the versions of the libraries it runs with";
constexpr const char* kHelpFlagHelp = "Show context-sensitive help";

std::unique_ptr<CLI::App> theApp;
CLI::App* helpCommand = nullptr;
std::vector<std::string> helpTopics;
CLI::Option* appHelpFlag = nullptr;
CLI::Option* startHelpFlag = nullptr;
CLI::Option* stopHelpFlag = nullptr;
CLI::App* versionCommand = nullptr;
CLI::Option* versionHelpFlag = nullptr;
bool versionLibraries = false;

bool isBoolean(const Flag& flag) { return std::holds_alternative<bool*>(flag.setting); }

// Names in the parser's syntax, with no space after the comma: "-c,--cloudurl", or just "--uid"
// without a short name.
std::string longAndShort(const Flag& flag) {
  std::string names = flag.shortName ? std::string("-") + flag.shortName + "," : "";
  return names + "--" + flag.name;
}

void defineFlag(CLI::App& command, const Flag& flag) {
  CLI::Option* option;
  if (isBoolean(flag)) {
    bool& setting = *std::get<bool*>(flag.setting);
    setting = std::string_view(flag.defaultText) == "True";
    option = command.add_flag(longAndShort(flag) + ",!--no-" + flag.name, setting, flag.help);
  } else {
    *std::get<std::string*>(flag.setting) = flag.defaultText;
    option = command.add_option(longAndShort(flag), *std::get<std::string*>(flag.setting), flag.help);
  }
  option->default_str(flag.defaultText);
  // The last occurrence wins, as users expect from a repeated flag.
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // A flag's variable in the environment stands in for it.
  option->required(flag.required && !flagFromEnvironment(flag.name));
  if (flag.hidden) option->group("");
}

// "--cloudurl=<cloud>", "--[no-]foreground"
std::string flagUsage(const Flag& flag) {
  if (isBoolean(flag)) return std::string("--[no-]") + flag.name;
  return std::string("--") + flag.name + "=" + flag.placeholder;
}

// Measures the widest left cell first, then pads each row to it plus two spaces. With cells of 2
// and 4 characters the shorter gets 4 - 2 + 2 = 4 spaces.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string text;
  for (const auto& [left, right] : rows) {
    text += "  " + left + std::string(width - left.size() + 2, ' ') + right + "\n";
  }
  return text;
}

std::string title() { return "Vantrel Connect, Version " + VERSION; }

// Goes by the table, not by the parser's options, so a secret in the environment does not change
// the text: "start --cloudurl=<cloud> --securitytoken=<securitytoken> [<flags>]".
std::string startUsage() {
  std::string usage = std::string(kStartCommand.name);
  for (const Flag& flag : startFlags()) {
    if (flag.required) usage += " " + flagUsage(flag);
  }
  return usage + " [<flags>]";
}

// Must not return: the callers go on as if the arguments were good.
[[noreturn]] void parseError(const std::string& problem) {
  std::cerr << theApp->get_name() << ": error: " << problem << ", try --help" << std::endl;
  kelvologging::Logger::exitNow(1);
}

// The problem of an argument the parser did not take.
std::string unexpected(const std::string& argument, bool inCommand) {
  // Only the name is quoted, not the value: "--colour=red" is reported as '--colour'. Without "="
  // the whole argument is kept.
  if (argument.rfind("--", 0) == 0) return "unknown long flag '" + argument.substr(0, argument.find('=')) + "'";
  // "-xyz" is reported as '-x'. A lone "-" is no flag and falls through to the messages below.
  if (argument.size() > 1 && argument[0] == '-') return "unknown short flag '" + argument.substr(0, 2) + "'";
  if (inCommand) return "unexpected argument '" + argument + "'";
  return "expected command but got \"" + argument + "\"";
}

// Turns the parser's exception into this program's wording. A RequiredError stands for a missing
// flag as well as a missing command, so the parser's state has to tell them apart.
std::string problemOf(const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    if (startCommand->parsed()) {
      for (const Flag& flag : startFlags()) {
        const CLI::Option* option = startCommand->get_option(std::string("--") + flag.name);
        // Asks the option rather than the table, since a flag whose variable is set is no longer
        // required.
        if (option->get_required() && option->count() == 0) {
          return std::string("required flag --") + flag.name + " not provided";
        }
      }
    }
    // A mistyped command also ends up here, because no command was recognised: "strat" gives:
    // expected command but got "strat".
    const std::vector<std::string> extra = theApp->remaining();
    if (!extra.empty()) return unexpected(extra.front(), false);
    return "command not specified";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    // The parser's text: "Could not convert: <flag> = <value>".
    const std::string text = error.what();
    const std::size_t name = text.find(": ");
    const std::size_t value = text.find(" = ");
    // "Could not convert: --foreground = maybe" becomes "invalid value 'maybe' for flag
    // --foreground"; the offsets 2 and 3 skip ": " and " = ". Text of another shape is passed on
    // unchanged.
    if (name != std::string::npos && value != std::string::npos && name < value) {
      return "invalid value '" + text.substr(value + 3) + "' for flag " + text.substr(name + 2, value - name - 2);
    }
    return text;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // The parser names the option before the first colon.
    const std::string text = error.what();
    // Both words together mark a flag that came without its value; other mismatches keep the
    // parser's text.
    if (text.find("required") != std::string::npos && text.find("missing") != std::string::npos) {
      return "expected argument for flag " + text.substr(0, text.find(':'));
    }
    return text;
  }
  return error.what();
}

}  // namespace

void defineCommandLine(const std::string& programName) {
  theApp = std::make_unique<CLI::App>(title(), programName);
  app = theApp.get();
  app->allow_extras();
  app->require_subcommand(1);
  appHelpFlag = app->set_help_flag("-h,--help", kHelpFlagHelp);

  helpCommand = app->add_subcommand(kHelpCommand.name, kHelpCommand.help);
  helpCommand->add_option("command", helpTopics);
  helpCommand->allow_extras();

  startCommand = app->add_subcommand(kStartCommand.name, kStartCommand.help);
  startCommand->allow_extras();
  startHelpFlag = startCommand->set_help_flag("-h,--help", kHelpFlagHelp);
  for (const Flag& flag : startFlags()) defineFlag(*startCommand, flag);

  stopCommand = app->add_subcommand(kStopCommand.name, kStopCommand.help);
  stopCommand->allow_extras();
  stopHelpFlag = stopCommand->set_help_flag("-h,--help", kHelpFlagHelp);
  stopCommand->add_option("--tunnelid", stopTunnelId, kTunnelIdFlagHelp)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  versionCommand = app->add_subcommand(kVersionCommand.name, kVersionCommand.help);
  versionCommand->allow_extras();
  versionHelpFlag = versionCommand->set_help_flag("-h,--help", kHelpFlagHelp);
  versionCommand->add_flag("-v,--verbose", versionLibraries, kLibrariesFlagHelp);
}

std::string helpText(const std::string& command) {
  const std::string program = theApp->get_name();
  std::string text = title() + "\n\n";
  if (command == kStartCommand.name) {
    text += "Usage: " + program + " " + startUsage() + "\n\n" + kStartCommand.help + "\n\nFlags:\n";
    std::vector<std::pair<std::string, std::string>> rows = {{"-h, --help", kHelpFlagHelp}};
    for (const Flag& flag : startFlags()) {
      if (flag.hidden) continue;
      std::string left = flag.shortName ? std::string("-") + flag.shortName + ", " : "    ";
      std::string right = flag.help;
      if (isBoolean(flag)) right += std::string(" (default: ") + flag.defaultText + ")";
      rows.emplace_back(left + flagUsage(flag), right);
    }
    return text + columns(rows) + "\nEnvironment:\n" + columns(environmentHelpRows());
  }
  if (command == kStopCommand.name) {
    text += "Usage: " + program + " " + kStopCommand.name + " [<flags>]\n\n" + kStopCommand.help + "\n\nFlags:\n";
    return text + columns({{"-h, --help", kHelpFlagHelp}, {"    --tunnelid=<id>", kTunnelIdFlagHelp}});
  }
  if (command == kVersionCommand.name) {
    text += "Usage: " + program + " " + kVersionCommand.name + " [<flags>]\n\n" + kVersionCommand.help +
            "\n\nFlags:\n";
    return text + columns({{"-h, --help", kHelpFlagHelp}, {"-v, --verbose", kLibrariesFlagHelp}});
  }
  text += "Usage: " + program + " [<flags>] <command> [<args> ...]\n\nFlags:\n";
  text += columns({{"-h, --help", kHelpFlagHelp}, {"    --version", kVersionCommand.help}});
  text += "\nCommands:\n";
  text += columns({{std::string(kHelpCommand.name) + " [<command>]", kHelpCommand.help},
                   {kStartCommand.name, kStartCommand.help},
                   {kStopCommand.name, kStopCommand.help},
                   {std::string(kVersionCommand.name) + " [<flags>]", kVersionCommand.help}});
  return text;
}

void parseCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // "--version" in front of everything is the version command, as users of
  // other tools type it.
  if (!reversed.empty() && reversed.back() == "--version") reversed.back() = kVersionCommand.name;
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const char* topic = startHelpFlag->count() > 0     ? kStartCommand.name
                        : stopHelpFlag->count() > 0    ? kStopCommand.name
                        : versionHelpFlag->count() > 0 ? kVersionCommand.name
                                                       : "";
    std::cout << helpText(topic) << std::flush;
    kelvologging::Logger::exitNow(0);
  } catch (const CLI::ParseError& error) {
    parseError(problemOf(error));
  }
  // A flag the command line leaves out may come from its variable.
  for (const Flag& flag : startFlags()) {
    const auto value = flagFromEnvironment(flag.name);
    if (value && startCommand->get_option(std::string("--") + flag.name)->count() == 0) {
      *std::get<std::string*>(flag.setting) = *value;
    }
  }

  // Arguments no command took.
  for (const CLI::App* command : {static_cast<const CLI::App*>(app), static_cast<const CLI::App*>(startCommand),
                                  static_cast<const CLI::App*>(stopCommand),
                                  static_cast<const CLI::App*>(versionCommand)}) {
    const std::vector<std::string> extra = command->remaining();
    if (!extra.empty()) parseError(unexpected(extra.front(), command != app));
  }

  if (helpCommand->parsed()) {
    const std::vector<std::string> extra = helpCommand->remaining();
    if (!extra.empty()) parseError(unexpected(extra.front(), true));
    std::string topic = helpTopics.empty() ? "" : helpTopics.front();
    if (topic == kHelpCommand.name) topic.clear();
    if (!topic.empty() && topic != kStartCommand.name && topic != kStopCommand.name &&
        topic != kVersionCommand.name) {
      parseError("expected command but got \"" + topic + "\"");
    }
    std::cout << helpText(topic) << std::flush;
    kelvologging::Logger::exitNow(0);
  }

  if (versionCommand->parsed()) {
    std::cout << versionLine() << "\n" << (versionLibraries ? libraryVersions() : "") << std::flush;
    kelvologging::Logger::exitNow(0);
  }
}

}  // namespace client
