/*
 * Fills the place-holders of a printf-like format from values already turned into text.
 * formatMessage scans the format once, reads flags, width and verb after a '%', and takes the
 * arguments in order through next; pad then lays out the chosen text. Mismatches show up in the
 * output instead of failing, and surplus arguments are ignored.
 */
#include "kelvologging/values.h"

namespace kelvologging {

namespace {

void pad(std::string& out, std::string_view text, std::size_t width, bool zeros, bool left) {
  if (text.size() >= width) {
    out += text;
    return;
  }
  std::size_t fill = width - text.size();
  if (left) {
    out += text;
    out.append(fill, ' ');
  } else if (zeros) {
    // Zeros go after a sign, as printf puts them.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      // The fill was counted with the sign included, so "-5" at width 3 becomes "-05".
      out += text[0];
      text.remove_prefix(1);
    }
    out.append(fill, '0');
    out += text;
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

}  // namespace

std::string formatMessage(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the very end is copied literally.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    ++i;
    bool zeros = false;
    bool left = false;
    // Leading zeros are taken as flags, so "%03d" leaves only the 3 for the width.
    for (; i < format.size() && (format[i] == '0' || format[i] == '-'); ++i) {
      (format[i] == '0' ? zeros : left) = true;
    }
    std::size_t width = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
      width = width * 10 + static_cast<std::size_t>(format[i] - '0');
    }
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    // Handled before an argument is taken, so "%%" uses none up.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    std::string text;
    bool fits = true;
    switch (verb) {
      case 's':
      case 'v':
        text = arg.text;
        break;
      case 'd':
        fits = arg.integer.has_value();
        text = fits ? std::to_string(*arg.integer) : arg.text;
        break;
      case 't':
        fits = arg.flag.has_value();
        text = fits ? (*arg.flag ? "true" : "false") : arg.text;
        break;
      default:
        fits = false;
        text = arg.text;
    }
    if (!fits) {
      out += "%!";
      out += verb;
      out += '(' + text + ')';
      continue;
    }
    // Zero filling applies to %d only, and pad lets "-" win over "0".
    pad(out, text, width, zeros && verb == 'd', left);
  }
  return out;
}

}  // namespace kelvologging
