#ifndef QEL_UTIL_UTF8_H_
#define QEL_UTIL_UTF8_H_

#include <string_view>

namespace qel {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace qel

#endif  // QEL_UTIL_UTF8_H_
