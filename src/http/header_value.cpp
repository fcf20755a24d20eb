#include "http/header_value.h"

namespace quorvel::http {

bool is_visible_ascii_or_tab(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace quorvel::http
