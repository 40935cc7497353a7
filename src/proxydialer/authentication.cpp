#include "proxydialer/authentication.h"

#include <boost/beast/core/string.hpp>

#include <cstring>

#include "components/base64.h"

namespace proxydialer {

namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The field split at commas that are not inside a quoted string.
std::vector<std::string_view> elements(std::string_view field) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (quoted && field[i] == '\\') {
      ++i;
    } else if (field[i] == '"') {
      quoted = !quoted;
    } else if (field[i] == ',' && !quoted) {
      parts.push_back(field.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(field.substr(start));
  return parts;
}

}  // namespace

std::vector<Challenge> parseChallenges(const std::vector<std::string>& fields) {
  std::vector<Challenge> challenges;
  for (const auto& field : fields) {
    bool inChallenge = false;  // auth-params belong to the challenge of this field before them
    for (std::string_view element : elements(field)) {
      element = trimmed(element);
      std::size_t token = 0;
      while (token < element.size() && isTokenChar(element[token])) ++token;
      if (token == 0) continue;
      std::string_view rest = trimmed(element.substr(token));
      if (!rest.empty() && rest.front() == '=') {
        // name=value: a parameter of the challenge before it.
        if (!inChallenge) continue;
        auto& parameters = challenges.back().parameters;
        if (!parameters.empty()) parameters += ", ";
        parameters += element;
        continue;
      }
      if (token < element.size() && element[token] != ' ' && element[token] != '\t') continue;
      challenges.push_back(Challenge{std::string(element.substr(0, token)), std::string(rest)});
      inChallenge = true;
    }
  }
  return challenges;
}

bool offers(const std::vector<Challenge>& challenges, std::string_view scheme) {
  for (const auto& challenge : challenges) {
    if (boost::beast::iequals(challenge.scheme, scheme)) return true;
  }
  return false;
}

std::string basicAuthorization(const Credentials& credentials) {
  if (credentials.empty()) return {};
  return "Basic " + components::encodeBase64(credentials.user + ":" + credentials.password);
}

std::optional<std::string> BasicAuthenticator::answer(const std::vector<Challenge>& challenges) {
  if (!answerChallenge_ || answered_ || authorization_.empty() || !offers(challenges, "Basic")) return std::nullopt;
  answered_ = true;
  return authorization_;
}

}  // namespace proxydialer
