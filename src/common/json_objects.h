#ifndef QEL_COMMON_JSON_OBJECTS_H_
#define QEL_COMMON_JSON_OBJECTS_H_

// The objects of qel/json.h as JSON values, for the library's own printers
// (the MCP server), which put them inside answers of their own.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qel/json.h"

namespace qel {

nlohmann::ordered_json message_object(const MessageFields& message);
nlohmann::ordered_json owl_object(const OwlStatus& owl, std::int64_t now);
nlohmann::ordered_json delivery_object(const Delivered& delivered);

// Appends `text` as a JSON string, byte for byte as the library's dump
// writes one: bytes that are not UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);
// Appends `utf8`, which must be UTF-8, as append_json_string would between
// the quotes. Escaping works byte by byte on UTF-8, so the escape of a
// text is the escapes of its parts, one after the other.
void append_json_escaped(std::string& out, std::string_view utf8);

// The JSON Schema of `object` as json_objects() describes it, for an MCP
// tool's outputSchema.
nlohmann::ordered_json json_schema(JsonObject object);

}  // namespace qel

#endif  // QEL_COMMON_JSON_OBJECTS_H_
