#include "intent/case_fold.h"

#include <algorithm>

namespace quorvel {
namespace {

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";   // U+212A
constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";  // U+0130
constexpr std::string_view kLowerIWithDot = "i\xCC\x87";   // U+0069 U+0307

}  // namespace

std::string_view fold_ascii_producing_code_points(std::string_view text, std::string& scratch) {
  // Both sequences start with a UTF-8 lead byte, so in valid UTF-8 a match is
  // always a whole code point.
  std::size_t kelvin = text.find(kKelvinSign);
  std::size_t dotted = text.find(kCapitalIWithDot);
  if (kelvin == std::string_view::npos && dotted == std::string_view::npos) return text;

  scratch.clear();
  scratch.reserve(text.size() + text.size() / 2);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = std::min(kelvin, dotted);
    scratch.append(text.substr(pos, next - pos));
    if (next == std::string_view::npos) break;
    if (next == kelvin) {
      scratch.push_back('k');
      pos = next + kKelvinSign.size();
      kelvin = text.find(kKelvinSign, pos);
    } else {
      scratch.append(kLowerIWithDot);
      pos = next + kCapitalIWithDot.size();
      dotted = text.find(kCapitalIWithDot, pos);
    }
  }
  return scratch;
}

}  // namespace quorvel
