#ifndef QEL_TOOLS_TEXT_H_
#define QEL_TOOLS_TEXT_H_

// Text as a terminal shows it: what may reach it, and how many columns it
// takes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// `text` made safe for a terminal: invalid UTF-8 and control characters
// (C0, DEL, C1; line feeds and tabs are kept when `keep_lines`) become '?',
// so that bytes from a peer cannot drive the terminal.
std::string displayable(std::string_view text, bool keep_lines = false);

// The columns a terminal gives one code point: 0 for combining marks and
// other zero-width characters, 2 for wide and fullwidth ones (CJK, most
// emoji), 1 otherwise.
int code_point_width(char32_t c);

// The columns of the valid UTF-8 `text`.
std::size_t display_width(std::string_view text);

// The longest start of the valid UTF-8 `text` that fits in `columns`,
// zero-width characters that follow the last one kept included.
std::string_view fit_width(std::string_view text, std::size_t columns);

// `text` cut to fit in `columns`, ending in "…" where it was cut (the
// ellipsis takes one column); `text` itself when it fits.
std::string cut_to_width(std::string_view text, std::size_t columns);

// `text` followed by blanks up to `columns` columns (none when it is wider).
std::string pad_to(std::string_view text, std::size_t columns);

// `text` with its lines broken at blanks so that none is wider than
// `columns` (a word wider than that stays whole on a line of its own). Line
// feeds already in `text` are kept.
std::string wrap(std::string_view text, std::size_t columns);

// The edits (insertions, deletions, substitutions, swaps of two neighbours)
// that turn `a` into `b`, byte by byte.
std::size_t edit_distance(std::string_view a, std::string_view b);

// Of `candidates`, the first nearest to `word` within two edits and fewer
// edits than `word` has bytes (so that "x" suggests nothing), or an empty
// text when none is that near.
std::string nearest_word(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace qel

#endif  // QEL_TOOLS_TEXT_H_
