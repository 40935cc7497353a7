/*
 * Reads a PAC script from this machine's disk and returns either its text or an error, with the
 * other half of the pair left empty. The URL passes each check before the file is opened, and
 * error texts quote the URL as withoutCredentials returns it.
 */
#include <boost/url/parse.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "kelvologging/outside_text.h"
#include "proxydetect/detection.h"

namespace proxydetect {

bool isFileUrl(std::string_view url) {
  constexpr std::string_view scheme = "file:";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

std::pair<std::string, common::Error> readLocalPacFile(const std::string& fileUrl) {
  const std::string shown = kelvologging::withoutCredentials(fileUrl);
  auto url = boost::urls::parse_uri(fileUrl);
  if (!url || !isFileUrl(fileUrl)) return {"", "\"" + shown + "\" is not a file URL"};
  // Only this machine's files: a host name would make this a network share.
  if (const auto host = url->host(); !host.empty() && host != "localhost") {
    return {"", "\"" + shown + "\" names another host"};
  }
  // The path comes back percent-decoded, so "%00" in the URL is a real NUL here; it would end the
  // name early when the file is opened.
  const std::string path = url->path();
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return {"", "\"" + shown + "\" names no file"};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return {"", "open " + path + ": " + std::strerror(errno)};
  std::string script;
  char buffer[64 * 1024];
  // The last, partly filled block makes read fail, yet gcount still reports its bytes; the next
  // read gives 0 and ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    script.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (script.size() > maximumPacScriptSize) return {"", "read " + path + ": larger than a PAC script can be"};
  }
  if (file.bad()) return {"", "read " + path + ": " + std::strerror(errno)};
  return {script, common::NoError};
}

}  // namespace proxydetect
