#pragma once

// The manual page vantrel-connect(1) in roff, written at build time from
// the tables the help listings are made of (commands, flags, variables),
// so a flag added to the program is in the page without anyone copying it.

#include <string>
#include <string_view>

namespace client {

// description: the package's plain-text description (paragraphs separated
// by blank lines); date: the page's date, YYYY-MM-DD. defineCommandLine
// must have run.
std::string manPage(std::string_view summary, std::string_view description, std::string_view date);

}  // namespace client
