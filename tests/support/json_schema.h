#ifndef QEL_TESTS_SUPPORT_JSON_SCHEMA_H_
#define QEL_TESTS_SUPPORT_JSON_SCHEMA_H_

// The check every test of qel's JSON shares: a value against the
// documented object of qel/json.h, the table docs/json.md mirrors.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/json.h"

namespace qel::test {

// What `value` lacks or holds beyond the documented `object`, nested
// objects and the items of arrays included: one line per fault, naming the
// member by its path ("owls[0].receiver.pid: ..."). Empty when it matches.
std::vector<std::string> schema_faults(const nlohmann::ordered_json& value, JsonObject object);

// Success when `value` (matches) or the JSON text `line` (matches_line)
// is an `object`; the faults otherwise.
testing::AssertionResult matches(const nlohmann::ordered_json& value, JsonObject object);
testing::AssertionResult matches_line(std::string_view line, JsonObject object);

// The type of `member` as the tables of docs/json.md write it: "string",
// "integer or null", "Receiver", "array of Owl", "object or null".
std::string type_text(const JsonMember& member);

}  // namespace qel::test

#endif  // QEL_TESTS_SUPPORT_JSON_SCHEMA_H_
