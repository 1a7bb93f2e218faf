#include "qel/utf8.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qel {
namespace {
using namespace std::string_view_literals;

// Hex of the bytes, for the report.
std::string shown(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += hex[c >> 4];
    out += hex[c & 15];
    out += ' ';
  }
  return out;
}

TEST(IsValidUtf8, AcceptsWellFormedText) {
  const std::string_view cases[] = {
      "",
      "plain ASCII",
      "\0 NUL is a character"sv,
      "\x7F",
      "\xC2\x80",
      "\xDF\xBF",  // two bytes, both ends
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xEE\x80\x80",  // around the surrogates
      "\xEF\xBF\xBF",  // U+FFFF
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",  // U+10000, U+10FFFF
      "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\xA6\x89",
  };
  for (std::string_view text : cases) EXPECT_TRUE(is_valid_utf8(text)) << shown(text);
}

TEST(IsValidUtf8, RefusesEverythingElse) {
  const std::string_view cases[] = {
      "\x80",
      "\xBF",
      "a\x80z",  // continuation bytes alone
      "\xC0\x80",
      "\xC1\xBF",  // overlong two-byte forms
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",  // overlong three-byte forms
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",  // overlong four-byte forms
      "\xED\xA0\x80",
      "\xED\xBF\xBF",  // surrogates
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",  // no such lead byte
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\xA6",  // cut short at the end
      "\xC3(",
      "\xE2\x28\xA1",
      "\xF0\x9F\x28\x89",  // a later byte not a continuation
  };
  for (std::string_view text : cases) EXPECT_FALSE(is_valid_utf8(text)) << shown(text);
}

// The decoder every reader of text steps with: a sequence's code point and
// length, or one byte to step over.
TEST(DecodeUtf8, GivesTheFirstSequenceOrOneByteToStepOver) {
  struct Case {
    std::string_view text;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\0z"sv, 1, 0},
      {"\xC2\x80", 2, 0x80},   // the first C1 control
      {"\xC3\xA9!", 2, 0xE9},  // what follows is not read
      {"\xE2\x80\x94", 3, 0x2014},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x9F\xA6\x89", 4, 0x1F989},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 1, INVALID_CODE_POINT},              // a continuation byte alone
      {"\xC0\x80", 1, INVALID_CODE_POINT},          // overlong
      {"\xE0\x9F\xBF", 1, INVALID_CODE_POINT},      // overlong
      {"\xED\xA0\x80", 1, INVALID_CODE_POINT},      // a surrogate
      {"\xF4\x90\x80\x80", 1, INVALID_CODE_POINT},  // above U+10FFFF
      {"\xFF", 1, INVALID_CODE_POINT},
      {"\xE2\x82", 1, INVALID_CODE_POINT},   // cut short
      {"\xE2(\xA1", 1, INVALID_CODE_POINT},  // a later byte not a continuation
  };
  for (const Case& c : cases) {
    const Utf8Sequence got = decode_utf8(c.text);
    EXPECT_EQ(got.length, c.length) << shown(c.text);
    EXPECT_EQ(got.code_point, c.code_point) << shown(c.text);
  }
}

}  // namespace
}  // namespace qel
