#ifndef QEL_UTF8_H_
#define QEL_UTF8_H_

// UTF-8 decoding, the one decoder every part of qel reads text with.

#include <cstddef>
#include <string_view>

namespace qel {

// The code point of a byte sequence that is no well-formed UTF-8.
inline constexpr char32_t INVALID_CODE_POINT = 0xFFFFFFFF;

struct Utf8Sequence {
  std::size_t length;   // bytes, at least 1
  char32_t code_point;  // INVALID_CODE_POINT for a byte that starts none
};

// The well-formed UTF-8 sequence at the start of the non-empty `text`: its
// length and code point. On a byte that starts none (a continuation byte,
// an overlong form, a surrogate, above U+10FFFF, a sequence cut short)
// returns {1, INVALID_CODE_POINT}, so that a caller steps over one byte.
Utf8Sequence decode_utf8(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qel

#endif  // QEL_UTF8_H_
