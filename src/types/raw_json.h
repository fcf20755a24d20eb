#pragma once
// A generic JSON value kept as its canonical compact text: object keys sorted
// by byte (last duplicate wins), integers that fit 64 bits as integers, other
// numbers as doubles in shortest form (1e2 -> 100.0). Writing it back is a copy.

#include <string>

namespace quorvel {

struct RawJson {
  std::string text;  // canonical compact JSON
  bool operator==(const RawJson&) const = default;
};

}  // namespace quorvel
