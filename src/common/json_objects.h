#ifndef QEL_COMMON_JSON_OBJECTS_H_
#define QEL_COMMON_JSON_OBJECTS_H_

// The objects of qel/json.h as JSON values, for the library's own printers
// (the MCP server), which put them inside answers of their own.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qel/json.h"

namespace qel {

nlohmann::ordered_json message_object(const MessageFields& message);
nlohmann::ordered_json owl_object(const OwlStatus& owl, std::int64_t now);
nlohmann::ordered_json delivery_object(const Delivered& delivered);

// The JSON Schema of `object` as json_objects() describes it, for an MCP
// tool's outputSchema.
nlohmann::ordered_json json_schema(JsonObject object);

}  // namespace qel

#endif  // QEL_COMMON_JSON_OBJECTS_H_
