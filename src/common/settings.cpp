#include "qel/settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/files.h"
#include "qel/owlery.h"
#include "qel/utf8.h"

namespace qel {
namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// Indexed by SyncState.
constexpr std::array<std::string_view, 5> kStateNames = {"unset", "enabled", "declined",
                                                         "remind-later", "failing"};

// The ten members of the record in their written order; an array "sync" value
// is read by position in this order too.
struct Field {
  const char* name;
  std::variant<SyncState SyncSettings::*, std::optional<std::string> SyncSettings::*,
               std::uint32_t SyncSettings::*>
      member;
};

const Field kFields[] = {
    {"state", &SyncSettings::state},
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
};

// Writing a document back recurses once per level of nesting; a bound on the
// depth keeps a pathological file from exhausting the stack (a few hundred
// bytes a level, and a main thread may have as little as 1 MiB).
constexpr int kMaxDepth = 512;

// Strict JSON only. The parser would skip a leading byte-order mark, which
// standard JSON does not allow, and would take a NUL byte for the end of the
// text, accepting whatever follows it; no JSON text holds a NUL (inside a
// string it must be escaped), so both are refused here first.
std::optional<Json> parse_document(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
      !is_valid_utf8(text))
    return std::nullopt;
  bool too_deep = false;
  Json::parser_callback_t bound_depth = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) too_deep = true;
    return !too_deep;  // stop building what will be thrown away
  };
  Json doc = Json::parse(text.begin(), text.end(), bound_depth, /*allow_exceptions=*/false);
  if (doc.is_discarded() || too_deep) return std::nullopt;
  return doc;
}

bool read_value(const Json& value, SyncState* out) {
  const std::string* name;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    return false;
  }
  std::optional<SyncState> state = parse_sync_state(*name);
  if (!state) return false;
  *out = *state;
  return true;
}

bool read_value(const Json& value, std::optional<std::string>* out) {
  if (value.is_null()) {
    out->reset();
  } else if (value.is_string()) {
    *out = value.get_ref<const std::string&>();
  } else {
    return false;
  }
  return true;
}

// The parser types a number as unsigned only when it is written with digits
// alone: a sign (-0 included), a fraction or an exponent gives another type.
bool read_value(const Json& value, std::uint32_t* out) {
  if (!value.is_number_unsigned()) return false;
  auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  *out = static_cast<std::uint32_t>(n);
  return true;
}

bool read_field(const Field& field, const Json& value, SyncSettings* record) {
  return std::visit([&](auto member) { return read_value(value, &(record->*member)); },
                    field.member);
}

std::optional<SyncSettings> record_from(const Json& sync) {
  SyncSettings record;
  if (sync.is_object()) {
    for (const Field& field : kFields) {
      auto it = sync.find(field.name);
      if (it != sync.end() && !read_field(field, *it, &record)) return std::nullopt;
    }
    return record;
  }
  if (sync.is_array()) {
    if (sync.size() > std::size(kFields)) return std::nullopt;
    for (std::size_t i = 0; i < sync.size(); ++i) {
      if (!read_field(kFields[i], sync[i], &record)) return std::nullopt;
    }
    return record;
  }
  return std::nullopt;
}

Json json_value(SyncState state) { return sync_state_name(state); }
Json json_value(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }
Json json_value(std::uint32_t count) { return count; }

Json record_object(const SyncSettings& record) {
  Json object = Json::object();
  for (const Field& field : kFields) {
    object[field.name] =
        std::visit([&](auto member) { return json_value(record.*member); }, field.member);
  }
  return object;
}

// The written layout. The library's own dump() is not used because its
// float writer sometimes gives a digit more than the shortest form that
// reads back, and pads exponents ("1e+100").

void append_string(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += '"';
  for (char c : text) {
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\t': *out += "\\t"; break;
      case '\n': *out += "\\n"; break;
      case '\f': *out += "\\f"; break;
      case '\r': *out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          *out += "\\u00";
          *out += kHex[c >> 4];
          *out += kHex[c & 15];
        } else {
          *out += c;
        }
    }
  }
  *out += '"';
}

// The shortest digits that read back as `value` (those of to_chars), in the
// fixed or the exponent form, whichever is shorter, fixed on a tie. An
// exponent has no "+" and no leading zeros; a fixed form without a fraction
// gets ".0" (not counted in the choice) so that it reads back as a double.
// to_chars' own fixed form is not used: for large values it writes every
// digit of the binary value. Precondition: `value` is finite, as every
// number the parser accepts is.
void append_double(double value, std::string* out) {
  char buf[32];  // "-d.dddddddddddddddde-308" at most
  char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = text.find('e');
  int exponent = 0;
  std::size_t from = e + (text[e + 1] == '+' ? 2 : 1);
  std::from_chars(text.data() + from, end, exponent);
  std::string_view sign = std::signbit(value) ? "-" : "";
  std::string digits(text.substr(sign.size(), e - sign.size()));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  const int n = static_cast<int>(digits.size());

  std::string scientific(sign);
  scientific += digits[0];
  if (n > 1) scientific.append(".").append(digits, 1);
  scientific.append("e").append(std::to_string(exponent));

  std::string fixed(sign);
  if (exponent >= n - 1) {
    fixed.append(digits).append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    auto point = static_cast<std::size_t>(exponent + 1);
    fixed.append(digits, 0, point).append(".").append(digits, point);
  } else {
    fixed.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  }
  if (fixed.size() > scientific.size()) {
    *out += scientific;
  } else {
    *out += fixed;
    if (exponent >= n - 1) *out += ".0";
  }
}

template <typename Integer>
void append_integer(Integer value, std::string* out) {
  char buf[24];
  *out += std::string_view(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void append_indent(int depth, std::string* out) {
  out->append(2 * static_cast<std::size_t>(depth), ' ');
}

// False, with *out unspecified, when a string is not valid UTF-8. `depth` is
// bounded by the parser's kMaxDepth.
bool append_value(const Json& value, int depth, std::string* out) {
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
      const bool object = value.is_object();
      if (value.empty()) {
        *out += object ? "{}" : "[]";
        return true;
      }
      *out += object ? "{\n" : "[\n";
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) *out += ",\n";
        append_indent(depth + 1, out);
        if (object) {
          if (!is_valid_utf8(it.key())) return false;
          append_string(it.key(), out);
          *out += ": ";
        }
        if (!append_value(*it, depth + 1, out)) return false;
      }
      *out += '\n';
      append_indent(depth, out);
      *out += object ? '}' : ']';
      return true;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!is_valid_utf8(text)) return false;
      append_string(text, out);
      return true;
    }
    case Json::value_t::boolean: *out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: append_integer(value.get<std::int64_t>(), out); return true;
    case Json::value_t::number_unsigned:
      append_integer(value.get<std::uint64_t>(), out);
      return true;
    case Json::value_t::number_float: append_double(value.get<double>(), out); return true;
    default:  // null; a parsed document or a record holds nothing else
      *out += "null";
      return true;
  }
}

// The document as a top-level object, or nullopt when it is none.
std::optional<Json> parse_object(std::string_view text) {
  std::optional<Json> doc = parse_document(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// `doc` (an empty object when nullopt) with its sync member replaced;
// nullopt when a text member is not valid UTF-8.
std::optional<std::string> render_over(std::optional<Json> doc, const SyncSettings& settings) {
  if (!doc) doc = Json::object();
  (*doc)["sync"] = record_object(settings);  // keeps the place of an existing member
  std::string text;
  if (!append_value(*doc, 0, &text)) return std::nullopt;
  return text;
}

fs::path settings_path() { return qel_home_dir() / "settings.json"; }

std::string shown(const fs::path& path) { return path_to_utf8(path).value_or("settings.json"); }

}  // namespace

std::string_view sync_state_name(SyncState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<SyncState> parse_sync_state(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<SyncState>(i);
  }
  return std::nullopt;
}

std::optional<SyncSettings> parse_sync_document(std::string_view document) {
  std::optional<Json> doc = parse_document(document);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto sync = doc->find("sync");
  if (sync == doc->end()) return std::nullopt;
  return record_from(*sync);
}

std::optional<std::string> render_sync_document(std::string_view existing,
                                                const SyncSettings& settings) {
  return render_over(parse_object(existing), settings);
}

SyncSettings load_sync_settings() {
  std::expected<std::string, std::error_code> text = read_file(settings_path());
  if (!text) return {};
  return parse_sync_document(*text).value_or(SyncSettings{});
}

std::expected<void, IoError> save_sync_settings(const SyncSettings& settings) {
  fs::path path = settings_path();
  std::string existing = read_file(path).value_or(std::string());
  std::optional<Json> doc = parse_object(existing);
  const bool unreadable = !doc && !existing.empty();
  std::optional<std::string> text = render_over(std::move(doc), settings);
  if (!text) {  // text that is not UTF-8: the data, not the call, is at fault
    return std::unexpected(
        IoError{std::make_error_code(std::errc::illegal_byte_sequence), "encode " + shown(path)});
  }
  (void)create_dir_all(path.parent_path());  // a failure shows in the write below
  // What the user wrote is not thrown away because this reader cannot make
  // sense of it: it stays beside the new document, to be mended by hand.
  if (unreadable) {
    fs::path kept = path;
    kept += ".unreadable";
    // A link planted there is replaced, not written through.
    if (auto copied = replace_file(kept, existing, Links::Replace); !copied)
      return std::unexpected(IoError{copied.error(), "write " + shown(kept)});
  }
  // A rename, not a rewrite in place: a concurrent reader would otherwise see
  // a partial document and drop every other feature's members on its save.
  if (auto written = replace_file(path, *text); !written)
    return std::unexpected(IoError{written.error(), "write " + shown(path)});
  return {};
}

}  // namespace qel
