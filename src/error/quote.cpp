/*
 * Escapes text one byte at a time through a single helper. quote_text adds surrounding quotes and
 * also escapes quotes and backslashes, while escape_control leaves those two alone.
 */
#include "error/quote.h"

#include <fmt/format.h>

namespace quorvel {
namespace {

void append_escaped(std::string& out, char c, bool escape_quotes) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    case '"':
      if (escape_quotes) { out += "\\\""; return; }
      break;
    case '\\':
      if (escape_quotes) { out += "\\\\"; return; }
      break;
    default: break;
  }
  // Casting to unsigned makes bytes 0x80 and above compare as large, so UTF-8 sequences pass
  // through untouched.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) {
    out += fmt::format("\\u{{{:x}}}", u);
    return;
  }
  out += c;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  // The extra two bytes are for the quotes; escaped bytes may still make the string grow past
  // this.
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) append_escaped(out, c, true);
  out += '"';
  return out;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_escaped(out, c, false);
  return out;
}

}  // namespace quorvel
