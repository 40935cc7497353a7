#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "components/json_fwd.h"

namespace serviceconnector {

// The body of a refused session start.
struct ServiceError {
  std::string UserMessage;      // shown to the user
  std::string DetailedMessage;  // further detail, not shown
};

// Decodes a refused start's body; a body that is not a JSON object gives the
// decoder's error and no record.
std::pair<std::optional<ServiceError>, common::Error> ServiceErrorFromJson(std::string_view body);

void readFields(components::json::ObjectReader& in, ServiceError& error);

}  // namespace serviceconnector
