#pragma once

// Where a start flag's value comes from when the command line leaves it
// out: its variable (environmentsecrets.h), else the --config file. So a
// flag wins over its variable, and a variable over the file.

#include <functional>
#include <string>

#include "client/commandline.h"

namespace client {

// Sets each visible flag that given() says the command line left out from
// its variable, else from the settings file of --config. A value that does not read, or a settings
// file that is refused, ends the process with one line naming the variable,
// or the file and line, on standard error and status 1. No value of a
// secret is ever shown.
void takeSettingsFromElsewhere(const std::function<bool(const Flag&)>& given);

}  // namespace client
