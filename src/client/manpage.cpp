#include "client/manpage.h"

#include <vector>

#include "client/commandline.h"
#include "client/environmentsecrets.h"

namespace client {

namespace {

// Plain text as roff reads it: backslashes and minus signs escaped, a line
// that begins with a dot or a quote kept from being read as a request.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

class Page {
 public:
  void heading(std::string_view name) { text_ += ".SH " + quotedIfSpaced(name) + "\n"; }
  void subheading(std::string_view name) { text_ += ".SS " + quotedIfSpaced(name) + "\n"; }
  void paragraph(std::string_view text) { text_ += ".PP\n" + roff(text) + "\n"; }
  // A term in bold with its text indented below it.
  void term(std::string_view tag, std::string_view text) {
    text_ += ".TP\n\\fB" + roff(tag) + "\\fR\n" + roff(text) + "\n";
  }
  // Lines shown as they are.
  void example(std::string_view lines) { text_ += ".PP\n.RS 4\n.nf\n" + roff(lines) + "\n.fi\n.RE\n"; }
  void raw(std::string_view roffText) { text_ += roffText; }
  const std::string& text() const { return text_; }

 private:
  static std::string quotedIfSpaced(std::string_view name) {
    return name.find(' ') == std::string_view::npos ? std::string(name) : "\"" + std::string(name) + "\"";
  }
  std::string text_;
};

std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

void synopsis(Page& page, const std::vector<CommandHelp>& commands) {
  page.heading("SYNOPSIS");
  std::string lines;
  for (const CommandHelp& command : commands) {
    if (!lines.empty()) lines += ".br\n";
    lines += "\\fBvantrel\\-connect\\fR " + roff(command.usage) + "\n";
  }
  page.raw(lines);
}

void description(Page& page, std::string_view text) {
  page.heading("DESCRIPTION");
  while (!text.empty()) {
    const std::size_t end = text.find("\n\n");
    std::string_view paragraph = text.substr(0, end);
    while (!paragraph.empty() && paragraph.back() == '\n') paragraph.remove_suffix(1);
    if (!paragraph.empty()) page.paragraph(paragraph);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
  }
}

// Where a start flag's value may also come from.
std::string otherSources(const Flag& flag) {
  std::string sources = "\n.br\nVariable \\fB" + roff(variableOf(flag.name)) + "\\fR";
  if (std::string_view(flag.name) != "config") sources += ", settings file key \\fB" + roff(flag.name) + "\\fR";
  return sources + ".";
}

void commandsSection(Page& page, const std::vector<CommandHelp>& commands) {
  page.heading("COMMANDS");
  for (const CommandHelp& command : commands) page.term(command.listed, command.summary);
  page.paragraph("Flags take their value as the next argument or after '=' (--logfile=/var/log/x.log); "
                 "\"--flag=\" is an empty value. The last of a repeated flag wins.");
  for (const CommandHelp& command : commands) {
    if (command.flags.empty()) continue;
    page.subheading(command.name + " flags");
    // The start command's rows are its visible flags in table order, after
    // the help flag.
    std::vector<const Flag*> visible{nullptr};
    if (command.name == "start") {
      for (const Flag& flag : startFlags()) {
        if (!flag.hidden) visible.push_back(&flag);
      }
    }
    for (std::size_t row = 0; row < command.flags.size(); ++row) {
      const auto& [left, right] = command.flags[row];
      std::string text = roff(right);
      if (row < visible.size() && visible[row] != nullptr) {
        if (visible[row]->required) text += " (required)";
        text += otherSources(*visible[row]);
      }
      page.raw(".TP\n\\fB" + roff(trimmed(left)) + "\\fR\n" + text + "\n");
    }
  }
}

void environmentSection(Page& page) {
  page.heading("ENVIRONMENT");
  page.paragraph("Every start flag but --help may come from a variable: VANTREL_ and the flag's long name in upper "
                 "case, its words joined by '_'. A flag that is given wins over its variable, a variable over the "
                 "settings file of --config. An empty variable counts as unset. Booleans read true, false, 1 or 0 "
                 "(in any case); a value that does not read ends start with status 1.");
  for (const auto& [variable, flag] : environmentHelpRows()) {
    std::string text = "Stands in for " + flag + ".";
    if (isSecretFlag(flag.substr(2))) {
      text += " The programs the client starts see it with the value HIDDEN; prefer it to the flag, which every "
              "local user can read on the command line.";
    }
    page.term(variable, text);
  }
  page.term("HTTPS_PROXY, HTTP_PROXY, NO_PROXY (or in lower case)",
            "The machine's proxy for the client's own traffic to the service and the nodes (then the desktop's "
            "proxy settings), and an upstream proxy for the devices' requests through the bridging proxy. The "
            "upper-case name is read first, the lower-case one when that is unset or empty.");
  page.term("XDG_RUNTIME_DIR", "Where the record of each served session is kept for stop --tunnelid.");
  page.term("NOTIFY_SOCKET", "Set by systemd for a unit of Type=notify: the client tells it READY=1 once devices "
                             "are served, and STOPPING=1 on a clean stop.");
  page.term("VANTREL_DEV_SERVICE_URL",
            "Development builds only: replaces the development endpoint, so a development cloud can run on any "
            "port.");
}

void filesSection(Page& page) {
  page.heading("FILES");
  page.term("the --config file",
            "A TOML file with the start flags' long names as keys: strings, true or false (or 1 or 0) for the "
            "switches, a number or a string for a port. It is refused, with one line naming the file and the line "
            "and status 1, for an unknown key, a value of the wrong type, a text that does not parse, when a user "
            "other than you (or root) owns it or when others may write it (group or other write permission). One "
            "that holds securitytoken or outgoingproxypass must be readable by its owner alone (mode 0600), as ssh "
            "wants of a key file. On Windows the file's owner and access list stand for the mode.");
  page.example("# ci.toml, mode 0600\ncloudurl = \"mycloud.vantrel.example\"\nsecuritytoken = \"...\"\n"
               "foreground = true\nstatus-address = \"127.0.0.1:9100\"\n"
               "allow-hosts = \"localhost:8080,*.staging.corp.example:443\"");
  page.term("ID.success, ID.error",
            "The flag files in the working directory: written when the launch succeeded or failed (ID is the "
            "instance's, new for every start).");
  page.term(".backgroundInfo",
            "The hand-off file in the working directory while the background copy starts: the session, the "
            "security token and the proxy password, readable by the user alone, removed by the copy.");
  page.term("$XDG_RUNTIME_DIR/vantrel-connect/ (else /tmp/vantrel-connect-UID/)",
            "A private record per served session, so stop --tunnelid finds the process; removed when it ends.");
  page.term("/etc/vantrel-connect/NAME.env",
            "Settings and security token of the service vantrel-connect@NAME; it must be a plain file owned by root "
            "that group and others cannot read (mode 0600), in a folder owned and writable by root alone, or no "
            "session starts.");
  page.term("/var/lib/vantrel-connect/NAME/", "The service's working folder: the client's flag files.");
  page.term("/usr/share/doc/vantrel-connect/examples/example.env", "An example of the service's settings file.");
}

void exitStatusSection(Page& page) {
  page.heading("EXIT STATUS");
  page.term("0", "help and version; stop; start once the background copy reported success (the session's tunnel "
                 "id is printed); a running client that ended on a signal or on stop, having ended its session.");
  page.term("1", "A command-line mistake (\"vantrel-connect: error: PROBLEM, try --help\"); a variable or a "
                 "settings file that is refused; a critical log line: a bad flag value, the service refused the "
                 "session or could not be reached, the last node lost after the launch, the bridging proxy or the "
                 "status endpoint cannot serve; a failed PAC script; stop --tunnelid when no running client serves "
                 "that session.");
  page.term("2", "No local port could be bound for a channel or the internal proxy (\"Cannot find a free local "
                 "port:\").");
  page.term("255", "start whose background copy failed or gave no verdict within 6 s; no channel came up at the "
                   "launch; the service stopped answering pings; the process waiting for the background copy's "
                   "verdict, on a signal.");
}

void signalsSection(Page& page) {
  page.heading("SIGNALS");
  page.term("SIGINT, SIGTERM",
            "A running client (start -f, or the background copy) cancels its forwards on the nodes, tells the "
            "session service the session ended, closes the tunnels and exits with status 0 within 3 s. A second "
            "signal ends it at once. A signal before the session is asked for just ends the process. A signal the "
            "client was started with ignored stays ignored.");
  page.term("SIGHUP", "The same, when the terminal of a foreground client closes.");
  page.paragraph("stop sends SIGTERM to every running client of the user that runs the same program file, waits up "
                 "to 5 s, then ends the rest with SIGKILL; stop --tunnelid sends it to the one client serving that "
                 "session. On Windows, Ctrl-C, Ctrl-Break, closing the console, logoff and shutdown stop a client "
                 "the same way, and stop uses each client's own stop event.");
}

void statusEndpointSection(Page& page) {
  page.heading("STATUS ENDPOINT");
  page.paragraph("With --status-address the process that runs the tunnels serves, over plain HTTP and without "
                 "credentials, three pages (any other path gets 404, any method but GET 405):");
  page.term("GET /ready", "200 \"ready\" once the launch is over with a channel up and while every channel is up; "
                          "200 \"degraded (N of M channels up)\" while one is up and another failed or reconnects; "
                          "503 with the reason before that and once no channel is up.");
  page.term("GET /status", "JSON: tunnel id, version, start time, readiness, each channel's node, remote port, "
                           "state, reconnects, device connections and bytes; the keep-alive pings; the bridging "
                           "proxy's replies.");
  page.term("GET /metrics", "Prometheus text, the client's families prefixed vantrel_, and the process_ families.");
}

void examplesSection(Page& page) {
  page.heading("EXAMPLES");
  page.paragraph("A CI job: the token comes from the CI system's secret variable, never a command line; the job "
                 "waits until devices are served and ends its own session at the end.");
  page.example("export VANTREL_SECURITY_TOKEN=\"$CI_VANTREL_TOKEN\"\n"
               "id=$(vantrel-connect start -c mycloud.vantrel.example --status-address=127.0.0.1:9100)\n"
               "curl --retry-connrefused --retry 30 http://127.0.0.1:9100/ready\n"
               "run-the-tests\n"
               "vantrel-connect stop --tunnelid=\"$id\"");
  page.paragraph("The same settings from a file of the user's own (chmod 600 ci.toml):");
  page.example("vantrel-connect start --config=ci.toml");
  page.paragraph("A service: put the settings into /etc/vantrel-connect/lab.env (root's, mode 0600), then");
  page.example("systemctl enable --now vantrel-connect@lab\njournalctl -u vantrel-connect@lab");
  page.paragraph("Behind a company proxy that wants a login, the password from a variable:");
  page.example("export VANTREL_OUTGOING_PROXY_PASS=\"$PROXY_PASSWORD\"\n"
               "vantrel-connect start -c mycloud.vantrel.example --outgoingproxyip=10.0.0.8 \\\n"
               "    --outgoingproxyport=3128 --outgoingproxyuser=alice");
}

}  // namespace

std::string manPage(std::string_view summary, std::string_view descriptionText, std::string_view date) {
  const std::vector<CommandHelp> commands = commandHelps();
  Page page;
  page.raw(".TH VANTREL\\-CONNECT 1 " + std::string(date) + " \"" + roff(title()) + "\" \"User Commands\"\n.nh\n");
  page.heading("NAME");
  page.raw("vantrel\\-connect \\- " + roff(summary) + "\n");
  synopsis(page, commands);
  description(page, descriptionText);
  page.heading("OPTIONS");
  for (const auto& [left, right] : programFlagRows()) page.term(trimmed(left), right);
  commandsSection(page, commands);
  environmentSection(page);
  filesSection(page);
  exitStatusSection(page);
  signalsSection(page);
  statusEndpointSection(page);
  examplesSection(page);
  page.heading("SEE ALSO");
  page.raw(".BR systemctl (1),\n.BR systemd.exec (5)\n");
  return page.text();
}

}  // namespace client
