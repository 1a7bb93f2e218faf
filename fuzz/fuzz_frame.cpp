// Any bytes as a received stream, split at points the input chooses: the
// decoder gives the same payloads, in the same order, as when the stream
// arrives in one piece, refuses at the same frame, and never holds more
// than one frame of the maximum. Every payload also parses into views that
// lie inside it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/frame.h"

namespace {

// Small enough that inputs reach it: the checks do not depend on its size.
constexpr std::uint32_t MAX = 4096;

struct Outcome {
  std::vector<std::string> payloads;
  bool refused = false;
  bool operator==(const Outcome&) const = default;
};

void check_parse(std::string_view payload) {
  qel::FramedMessage m = qel::parse_payload(payload);
  auto inside = [&](std::string_view part) {
    return part.empty() || (part.data() >= payload.data() &&
                            part.data() + part.size() <= payload.data() + payload.size());
  };
  if (!inside(m.from_id) || !inside(m.body)) __builtin_trap();
}

Outcome decode(std::string_view stream, const std::vector<std::size_t>& cuts) {
  qel::FrameDecoder decoder(MAX);
  Outcome out;
  auto collect = [&](std::string_view p) {
    if (p.size() > MAX) __builtin_trap();
    check_parse(p);
    out.payloads.emplace_back(p);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size() && !out.refused; ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
    out.refused = !decoder.feed(stream.substr(at, end - at), collect);
    if (decoder.pending_bytes() > 4 + MAX) __builtin_trap();
    at = end;
  }
  return out;
}

}  // namespace

// The first byte says how many cut points follow (each one byte, a step
// from the previous cut); the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t count = data[0] % 32;
  if (count + 1 > size) count = size - 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + count, size - 1 - count);
  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    at = std::min(at + data[1 + i], stream.size());
    cuts.push_back(at);
  }
  if (decode(stream, cuts) != decode(stream, {})) __builtin_trap();
  return 0;
}
