#include "client/settings_file.h"

#include <algorithm>
#include <cstdint>

#include "kelvologging/outside_text.h"

// Header-only, in this one translation unit; without exceptions, so a
// parse error is a value like every other refusal here.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace client {

namespace {

std::string at(const toml::source_region& where) { return "line " + std::to_string(where.begin.line) + ": "; }

// The parser's reason without the characters it quotes from the text,
// which may be part of a secret ("expected decimal digit, saw 's'").
std::string reasonOf(const toml::parse_error& error) {
  std::string_view reason = error.description();
  for (std::string_view quoting : {", saw ", "saw '", " '\\"}) {
    reason = reason.substr(0, reason.find(quoting));
  }
  return kelvologging::escapeControls(reason);
}

std::string quoted(std::string_view key) { return "'" + kelvologging::escapeControls(key) + "'"; }

// The value for a key of the given type, or the problem with it.
std::variant<std::string, bool, std::string> valueOf(const toml::node& node, SettingType type) {
  using Result = std::variant<std::string, bool, std::string>;
  if (type == SettingType::Boolean) {
    if (const auto flag = node.value_exact<bool>()) return Result(std::in_place_index<1>, *flag);
    if (const auto number = node.value_exact<std::int64_t>(); number && (*number == 0 || *number == 1)) {
      return Result(std::in_place_index<1>, *number == 1);
    }
    return Result(std::in_place_index<2>, "must be true or false (or 1 or 0)");
  }
  if (const auto text = node.value_exact<std::string>()) return Result(std::in_place_index<0>, *text);
  if (type == SettingType::Port) {
    if (const auto number = node.value_exact<std::int64_t>()) {
      return Result(std::in_place_index<0>, std::to_string(*number));
    }
    return Result(std::in_place_index<2>, "must be a port number or a string");
  }
  return Result(std::in_place_index<2>, "must be a string");
}

// What toml++ 3.3 cannot take safely is refused before it sees the text:
// - it reaches a point it marks unreachable (undefined behaviour) when it
//   asks whether some characters outside ASCII are whitespace: in keys,
//   between tokens, after a backslash in a multi-line string. Such a
//   character is valid only in comments and strings, and a setting's string
//   is the value right after its key's '='.
// - it walks tables nested by dotted keys by recursion, without the limit
//   it sets on nested values, so "[a.a.a…]" overflows the stack. A key
//   cannot span lines, so dots outside strings per line bound the depth.
// The first problem as "line <n>: …", or none.
std::optional<std::string> problemBeforeParsing(std::string_view text) {
  static constexpr std::size_t maxDotsPerLine = 64;  // settings are flat: any dotted key is refused anyway
  const auto problemAt = [](std::size_t line, std::string_view what) {
    return "line " + std::to_string(line) + ": " + std::string(what);
  };
  const auto unreadable = [&](std::size_t line) {
    return problemAt(line, "a character outside ASCII where only a comment or a value's string may have one");
  };
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  In in = In::Code;
  std::size_t line = 1;
  std::size_t dots = 0;  // on this line, outside strings and comments
  bool afterEquals = false;  // on this line, after a key's '='
  bool valueNext = false;    // nothing but blanks since that '='
  bool valueString = false;  // the string is the value right after a '='
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark, as editors write it
  const auto opens = [&](std::size_t at, std::string_view quotes) { return text.substr(at, 3) == quotes; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      dots = 0;
      if (in == In::Comment || in == In::Basic || in == In::Literal) in = In::Code;
      if (in == In::Code) afterEquals = valueNext = false;
      continue;
    }
    const bool ascii = c < 0x80;
    switch (in) {
      case In::Code: {
        if (!ascii) return unreadable(line);
        if (c == '.' && ++dots > maxDotsPerLine) {
          return problemAt(line, "keys nested deeper than a settings file needs");
        }
        const bool wasValueNext = valueNext;
        if (c != ' ' && c != '\t') valueNext = false;
        if (c == '#') {
          in = In::Comment;
        } else if (c == '=') {
          valueNext = !afterEquals;
          afterEquals = true;
        } else if (c == '"' || c == '\'') {
          const bool multiLine = opens(i, c == '"' ? "\"\"\"" : "'''");
          in = c == '"' ? (multiLine ? In::MultiBasic : In::Basic) : (multiLine ? In::MultiLiteral : In::Literal);
          valueString = wasValueNext;
          if (multiLine) i += 2;
        }
        break;
      }
      case In::Comment:
        break;
      case In::Basic:
      case In::Literal:
      case In::MultiBasic:
      case In::MultiLiteral: {
        if (!ascii && !valueString) return unreadable(line);
        const bool basic = in == In::Basic || in == In::MultiBasic;
        const bool multiLine = in == In::MultiBasic || in == In::MultiLiteral;
        if (basic && c == '\\') {
          if (!multiLine) {
            if (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            break;
          }
          // Whatever follows the backslash is asked whether it is whitespace.
          std::size_t next = i + 1;
          for (; next < text.size() && std::string_view(" \t\r\n").find(text[next]) != std::string_view::npos; ++next) {
            if (text[next] == '\n') ++line;
          }
          if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80) return unreadable(line);
          // Without whitespace the next character is the one escaped.
          i = next == i + 1 ? next : next - 1;
          break;
        }
        const char quote = basic ? '"' : '\'';
        if (c != static_cast<unsigned char>(quote)) break;
        if (!multiLine) {
          in = In::Code;
        } else if (opens(i, basic ? "\"\"\"" : "'''")) {
          // Up to two quotes more belong to the string.
          std::size_t end = i;
          while (end < text.size() && text[end] == quote && end - i < 5) ++end;
          i = end - 1;
          in = In::Code;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

SettingsText readSettingsText(std::string_view text,
                              const std::function<std::optional<SettingType>(std::string_view key)>& typeOf) {
  if (text.size() > maxSettingsFileSize) return {{}, "larger than a settings file can be"};
  if (auto problem = problemBeforeParsing(text)) return {{}, std::move(*problem)};
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    const toml::source_position& where = error.source().begin;
    return {{}, "line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": " +
                    reasonOf(error)};
  }
  // Checked in the order of the file, so the line named is the first wrong one.
  std::vector<std::pair<const toml::key*, const toml::node*>> keys;
  for (const auto& [key, node] : parsed.table()) keys.emplace_back(&key, &node);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin.line < b.first->source().begin.line;
  });
  SettingsText result;
  for (const auto& [key, node] : keys) {
    const std::optional<SettingType> type = typeOf(key->str());
    if (!type) return {{}, at(key->source()) + "unknown key " + quoted(key->str())};
    auto value = valueOf(*node, *type);
    if (value.index() == 2) return {{}, at(key->source()) + quoted(key->str()) + " " + std::get<2>(value)};
    if (value.index() == 0) {
      result.entries.push_back({std::string(key->str()), std::move(std::get<0>(value))});
    } else {
      result.entries.push_back({std::string(key->str()), std::get<1>(value)});
    }
  }
  return result;
}

}  // namespace client
