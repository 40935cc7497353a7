#pragma once

// The one base64 of the program: the standard alphabet with "=" padding.

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace components {

// Standard-alphabet base64 with padding.
std::string encodeBase64(std::string_view bytes);

// Strict decoding, for texts we write ourselves (the hand-off text): the
// length a multiple of four, "=" only at the end, no other characters. An
// error names the first bad input byte ("illegal base64 data at input byte
// N"), and then there are no bytes.
std::pair<std::string, common::Error> decodeBase64Strict(std::string_view text);

// Lenient decoding, for the service's tunnel credentials (SshKey, KeyCert,
// RootCa), which come with line breaks and without their last padding:
// carriage returns and line feeds are skipped and a short last group is
// completed with "=". A fault is reported as by the strict reading, with
// its byte counted in the text as given, beside the bytes of the whole
// groups of four before it.
std::pair<std::string, common::Error> decodeBase64Lenient(std::string_view text);

}  // namespace components
