#pragma once

// Forward declarations for record headers that offer writeJson/readFields
// without pulling in the JSON headers.

namespace components::json {
class Writer;
class ObjectReader;
}  // namespace components::json
