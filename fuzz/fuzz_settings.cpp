// Any bytes as settings.json: loading never crashes; a record loaded (or
// the default one) saved over the bytes loads back as the same record, a
// second save changes nothing, and every other member the document held
// comes through with its value and in its place.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qel/settings.h"

using Json = nlohmann::ordered_json;

namespace {

// The document's members other than "sync", in order; empty for anything
// that is not an object.
Json other_members(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  Json out = Json::array();
  if (!doc.is_object()) return out;
  for (auto& [key, value] : doc.items()) {
    if (key != "sync") out.push_back({key, value});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qel::SyncSettings record = qel::parse_sync_document(bytes).value_or(qel::SyncSettings{});

  // Text members came out of valid JSON, so they are UTF-8 and must save.
  std::optional<std::string> saved = qel::render_sync_document(bytes, record);
  if (!saved) __builtin_trap();
  if (qel::parse_sync_document(*saved) != record) __builtin_trap();
  if (qel::render_sync_document(*saved, record) != saved) __builtin_trap();

  // A save that kept members kept all of them: the only documents a save
  // may drop are those it cannot read as an object.
  Json kept = other_members(*saved);
  if (!kept.empty() && kept != other_members(bytes)) __builtin_trap();
  return 0;
}
