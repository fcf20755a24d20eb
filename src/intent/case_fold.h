#pragma once
// The part of full Unicode lower-casing that can create ASCII letters.

#include <string>
#include <string_view>

namespace quorvel {

// Returns `text` with the two non-ASCII code points whose lower-case mapping
// contains ASCII letters replaced by that mapping: U+212A KELVIN SIGN -> "k" and
// U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE -> "i" U+0307. (Unicode 14 has
// no others.) ASCII letters are left as they are and every other code point is
// left alone: its lower-case form is non-ASCII too, so a search for ASCII
// keywords after ASCII case folding sees the same hits as a search in the fully
// lower-cased text.
//
// Returns a view of `text` itself when neither code point occurs (the common
// case, no copy); otherwise writes the result into `scratch` and returns a view
// of it. Input that is not valid UTF-8 is handled byte-wise without failing.
std::string_view fold_ascii_producing_code_points(std::string_view text, std::string& scratch);

}  // namespace quorvel
