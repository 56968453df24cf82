// Small text helpers of the Host-side measurement reports: numbers written the same way whatever
// the process's locale, and texts cut by what a reader counts as characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace olvani {

// The value as printf's "%.Nf" writes it in the C locale (a full stop as decimal separator, no
// grouping). A Qt application switches the C library to the user's locale, so snprintf would
// write a comma in many countries; these reports must read the same everywhere.
std::string fixed(double value, int decimals);

// The first `count` user-perceived characters (grapheme clusters) of a UTF-8 text, so a cut never
// splits a letter from its combining marks, an emoji sequence, or the bytes of one code point.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace olvani
