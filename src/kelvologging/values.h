#pragma once

// How log values become text: list messages join these texts with one blank,
// format messages put them into their place-holders.

#include <charconv>
#include <concepts>
#include <exception>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvologging {

template <class T>
concept ErrorCodeLike = requires(const T& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { static_cast<bool>(e) };
};

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

template <class T>
concept ListLike = std::ranges::input_range<T> && !TextLike<T>;

template <class T>
void appendValue(std::string& out, const T& value) {
  if constexpr (TextLike<T>) {
    out += std::string_view(value);
  } else if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, ec == std::errc() ? end : buf);
  } else if constexpr (std::is_enum_v<T>) {
    appendValue(out, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (ErrorCodeLike<T>) {
    out += value ? std::string(value.message()) : std::string("<nil>");
  } else if constexpr (std::derived_from<T, std::exception>) {
    out += value.what();
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (value.has_value()) {
      appendValue(out, *value);
    } else {
      out += "<nil>";
    }
  } else if constexpr (ListLike<T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ' ';
      first = false;
      appendValue(out, element);
    }
    out += ']';
  } else if constexpr (requires { value.ToString(); }) {
    appendValue(out, value.ToString());
  } else {
    static_assert(sizeof(T) == 0, "this type cannot be logged");
  }
}

inline void appendValue(std::string& out, std::nullopt_t) { out += "<nil>"; }
inline void appendValue(std::string& out, std::nullptr_t) { out += "<nil>"; }

// Values joined by single blanks.
template <class... Values>
std::string joinValues(const Values&... values) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, appendValue(out, values)), ...);
  return out;
}

// One value of a format message, kept in every form a verb may ask for.
struct FormatArg {
  std::string text;                   // %v and %s
  std::optional<long long> integer;   // %d
  std::optional<bool> flag;           // %t

  template <class T>
  static FormatArg of(const T& value) {
    FormatArg arg;
    appendValue(arg.text, value);
    if constexpr (std::same_as<T, bool>) {
      arg.flag = value;
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      arg.integer = static_cast<long long>(value);
    }
    return arg;
  }
};

// printf-like formatting with the verbs %s %d %t %v and %%, with an optional
// "-" or "0" flag and a width (as in %03d). A verb without its value prints
// as "%!v(MISSING)"; a value that does not fit its verb prints as
// "%!d(text)".
std::string formatMessage(std::string_view format, const std::vector<FormatArg>& args);

}  // namespace kelvologging
