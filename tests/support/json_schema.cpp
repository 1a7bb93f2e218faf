/*
 * Walks a parsed JSON value and the table entry for its documented object side by side, gathering
 * mismatches as lines of text instead of stopping at the first. The recursion goes down through
 * members that name a nested object, lengthening the path as it goes, and all levels append to one
 * vector. An empty vector becomes a gtest success, and the text form parses its line first, then
 * takes the same route.
 */
#include "json_schema.h"

#include <utility>

namespace qel::test {

using Json = nlohmann::ordered_json;

namespace {

// The parser stores 5 as unsigned and -5 as signed, so both count as integers; 5.0 is a float and
// matches no documented type.
bool has_type(const Json& value, unsigned types) {
  switch (value.type()) {
    case Json::value_t::string: return types & JSON_STRING;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return types & JSON_INTEGER;
    case Json::value_t::boolean: return types & JSON_BOOLEAN;
    case Json::value_t::null: return types & JSON_NULL;
    case Json::value_t::object: return types & JSON_OBJECT;
    case Json::value_t::array: return types & JSON_ARRAY;
    default: return false;  // a real, a binary: none of the documented types
  }
}

void check(const Json& value, JsonObject object, const std::string& path,
           std::vector<std::string>& faults) {
  const JsonObjectShape& shape = json_object(object);
  const std::string at = path.empty() ? "" : path + ".";
  if (!value.is_object()) {
    faults.push_back((path.empty() ? std::string("the value") : path) + ": not an object but " +
                     value.dump());
    return;
  }
  for (const JsonMember& member : shape.members) {
    const auto it = value.find(member.name);
    const std::string name = at + std::string(member.name);
    if (it == value.end()) {
      if (member.required) faults.push_back(name + ": missing");
      continue;
    }
    if (!has_type(*it, member.types)) {
      faults.push_back(name + ": " + it->dump() + " is not " + type_text(member));
      continue;
    }
    // The type has passed by now, so a null here is a permitted one and neither branch descends.
    // Array items have had no check yet: the recursive call reports one that is not an object.
    if (!member.of) continue;
    if (it->is_object()) check(*it, *member.of, name, faults);
    if (it->is_array())
      for (std::size_t i = 0; i < it->size(); ++i)
        check((*it)[i], *member.of, name + "[" + std::to_string(i) + "]", faults);
  }
  // The reverse pass makes the check strict: an extra key "x" in owls[0] is reported as
  // "owls[0].x: not a member of ...".
  for (const auto& [key, _] : value.items()) {
    bool known = false;
    for (const JsonMember& member : shape.members) known = known || member.name == key;
    if (!known) faults.push_back(at + key + ": not a member of " + std::string(shape.name));
  }
}

}  // namespace

std::vector<std::string> schema_faults(const Json& value, JsonObject object) {
  std::vector<std::string> faults;
  check(value, object, "", faults);
  return faults;
}

testing::AssertionResult matches(const Json& value, JsonObject object) {
  const std::vector<std::string> faults = schema_faults(value, object);
  if (faults.empty()) return testing::AssertionSuccess();
  testing::AssertionResult failed = testing::AssertionFailure();
  failed << "not a " << json_object(object).name << ": " << value.dump();
  for (const std::string& fault : faults) failed << "\n  " << fault;
  return failed;
}

testing::AssertionResult matches_line(std::string_view line, JsonObject object) {
  // With exceptions turned off, bad text yields a discarded value, which must be caught before it
  // is compared.
  const Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded()) return testing::AssertionFailure() << "not JSON: " << line;
  return matches(value, object);
}

std::string type_text(const JsonMember& member) {
  std::string text;
  // The separator goes in only once there is text, so string and null flags give "string or null";
  // null is added last.
  auto add = [&](std::string part) { text += (text.empty() ? "" : " or ") + std::move(part); };
  const std::string of = member.of ? std::string(json_object(*member.of).name) : "";
  if (member.types & JSON_STRING) add("string");
  if (member.types & JSON_INTEGER) add("integer");
  if (member.types & JSON_BOOLEAN) add("boolean");
  if (member.types & JSON_OBJECT) add(of.empty() ? "object" : of);
  if (member.types & JSON_ARRAY) add(of.empty() ? "array" : "array of " + of);
  if (member.types & JSON_NULL) add("null");
  return text;
}

}  // namespace qel::test
