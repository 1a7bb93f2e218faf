/*
 * Decodes UTF-8 one sequence at a time and checks whole texts by stepping from sequence to
 * sequence until one is invalid.
 */
#include "qel/utf8.h"

namespace qel {

// `text` must not be empty, as its first byte is read unchecked. E2 80 99 gives 0x2, then 0x80,
// then 0x2019.
Utf8Sequence decode_utf8(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {1, b0};
  std::size_t length;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {1, INVALID_CODE_POINT};
  }
  if (text.size() < length) return {1, INVALID_CODE_POINT};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {1, INVALID_CODE_POINT};
    c = (c << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {1, INVALID_CODE_POINT};
  return {length, c};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII, most of what is checked, without the call.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(text.substr(i));
    if (sequence.code_point == INVALID_CODE_POINT) return false;
    i += sequence.length;
  }
  return true;
}

}  // namespace qel
