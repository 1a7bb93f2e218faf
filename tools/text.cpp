/*
 * Measures and shapes UTF-8 text by terminal columns instead of bytes, and finds the word nearest
 * to a mistyped one. Widths come from code_point_width, which looks a code point up in two range
 * tables; display_width and fit_width add these up, and cutting, padding and wrapping build on
 * them. A control character counts as one column whatever a terminal does with it, so text that
 * may hold some should pass through displayable before it is measured. The loops over text advance
 * by the length decode_utf8 returns, which must be at least 1 even for invalid bytes.
 */
#include "text.h"

#include <algorithm>
#include <utility>

#include "qel/utf8.h"

namespace qel {
namespace {

// Both ends are included. A table of these must be sorted and free of overlaps, or the binary
// search in the lookup below misses entries.
struct Range {
  char32_t first, last;
};

// Zero-width: combining marks of the common scripts, joiners and other
// format characters, variation selectors.
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},   {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE0FFF},
};

// Wide and fullwidth (East Asian Width W and F), emoji presentation included.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// upper_bound finds the first range that starts after c, so the one before it is the sole
// candidate. In WIDE, 0x2615 and 0x2616 both lead to {0x2614, 0x2615}: the first is inside, the
// second past its end. When c lies below the whole table there is no range before it, and the test
// against begin avoids stepping back.
template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

}  // namespace

// Each control character or undecodable sequence becomes one '?', so "a", ESC, "[2J" comes out as
// "a?[2J" and the terminal does not act on it. The result is never longer than the input, which is
// why reserving the input's size is enough.
std::string displayable(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, c] = decode_utf8(text.substr(i));
    // The second range is DEL and the C1 controls, which some terminals obey as they do escape
    // sequences.
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0) || c == INVALID_CODE_POINT;
    const bool kept = keep_lines && (c == '\n' || c == '\t');
    if (control && !kept)
      out += '?';
    else
      out += text.substr(i, length);
    i += length;
  }
  return out;
}

// The zero-width table must be asked first: 0x1F3FB to 0x1F3FF also lie inside a WIDE range and
// would otherwise count 2.
int code_point_width(char32_t c) {
  if (in(ZERO_WIDTH, c)) return 0;
  return in(WIDE, c) ? 2 : 1;
}

// For example, "a", U+0301 and U+4E2D add up to 1 + 0 + 2 = 3.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, c] = decode_utf8(text.substr(i));
    width += static_cast<std::size_t>(code_point_width(c));
    i += length;
  }
  return width;
}

// Stops at a whole code point, so the result can be narrower than asked: two wide characters in 3
// columns give just the first. Zero-width marks after the last character that fits stay with it.
// The result is a view into text, whose buffer must outlive it.
std::string_view fit_width(std::string_view text, std::size_t columns) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, c] = decode_utf8(text.substr(i));
    const auto w = static_cast<std::size_t>(code_point_width(c));
    if (width + w > columns) return text.substr(0, i);
    width += w;
    i += length;
  }
  return text;
}

std::string cut_to_width(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  // Without this, columns - 1 would wrap around to a huge number and nothing would be cut.
  if (columns == 0) return std::string();
  // One column is set aside for the ellipsis.
  return std::string(fit_width(text, columns - 1)) + "\u2026";
}

// Text already wider than columns comes back whole, so a caller that needs a hard limit must cut
// it first.
std::string pad_to(std::string_view text, std::size_t columns) {
  std::string out(text);
  const std::size_t width = display_width(text);
  if (width < columns) out.append(columns - width, ' ');
  return out;
}

// Line feeds in the text are kept, and each line between them is filled on its own. A word wider
// than columns is not split but overflows its line.
std::string wrap(std::string_view text, std::size_t columns) {
  std::string out;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::size_t width = 0;
    bool first = true;
    while (!line.empty()) {
      const std::size_t blank = line.find(' ');
      const std::string_view word = line.substr(0, blank);
      const std::size_t w = display_width(word);
      // The 1 is the blank before the word. At 10 columns "hello big" makes 9, and "owl" would
      // make 13, so it starts a new line.
      if (!first && width + 1 + w > columns) {
        out += '\n';
        width = 0;
        first = true;
      }
      if (!first) {
        out += ' ';
        ++width;
      }
      out += word;
      width += w;
      first = false;
      // A run of blanks gives empty words of width 0, so it survives inside a line; a single blank
      // at the very end is dropped.
      line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    if (end == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(end + 1);
  }
}

// Counts insertions, deletions, replacements and swaps of neighbours as 1 each, so "teh" is 1 from
// "the". It compares bytes, so one non-ASCII letter can count more than once.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table suffice: a swap looks two rows back.
  std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  // Row 0: reaching the first j bytes of b from nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // The two swaps rotate the buffers without copying: last becomes before, the new row becomes
    // last, and the oldest is overwritten next.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::string nearest_word(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  // The comparison is strict, so a match is at most 2 edits away and always fewer than the word's
  // length: "ab" allows 1, and an empty word matches nothing. On a tie the earlier candidate wins,
  // and an empty result means that none was near enough.
  std::size_t best_distance = std::min<std::size_t>(3, word.size());
  for (const std::string& candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace qel
