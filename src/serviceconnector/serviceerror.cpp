/*
 * Decodes a service's JSON error body into a record of two texts, returning either the record or
 * the decode error, never both.
 */
#include "serviceconnector/serviceerror.h"

#include "components/json_reader.h"

namespace serviceconnector {

void readFields(components::json::ObjectReader& in, ServiceError& error) {
  in.text("UserMessage", error.UserMessage);
  in.text("DetailedMessage", error.DetailedMessage);
}

std::pair<std::optional<ServiceError>, common::Error> ServiceErrorFromJson(std::string_view body) {
  ServiceError error;
  if (common::Error decodeError = components::json::decode(body, error)) return {std::nullopt, decodeError};
  return {error, common::NoError};
}

}  // namespace serviceconnector
