#pragma once
// A multi-keyword matcher: every keyword is searched for in one pass over the
// text, with ASCII letters A-Z matched as their lower-case forms.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel {

struct TaggedKeyword {
  std::string_view text;  // non-empty ASCII without the letters A-Z
  std::uint8_t tag;       // below 0xFF; smaller tags take precedence
};

// An Aho-Corasick automaton compiled into a dense transition table. Immutable
// after construction: find_min_tag may run on any number of threads at once.
class KeywordAutomaton {
 public:
  explicit KeywordAutomaton(std::span<const TaggedKeyword> keywords);

  // The smallest tag of any keyword that occurs in `text` as a substring once
  // the letters A-Z of `text` are read as a-z; nullopt when none occurs.
  // Bytes that occur in no keyword (every byte >= 0x80 among them) only
  // break matches. Linear in text.size(); stops early once the smallest tag of
  // all keywords has been seen.
  std::optional<std::uint8_t> find_min_tag(std::string_view text) const;

 private:
  // Each scan state is the offset of its row of 256 entries (one per input
  // byte) in next_, so a step is one table load. Rows of silent states come
  // first, rows of states that report a tag start at tagged_bit_ (a power of
  // two), so OR-ing the states of a stretch tells whether it passed a tagged
  // one. The rows the scan of ordinary text visits stay in L1.
  using State = std::uint32_t;

  // Both return the best tag seen so far, 0xFF for none.
  std::uint8_t scan_range(const unsigned char* pos, const unsigned char* end, State state,
                          std::uint8_t best) const;
  std::uint8_t scan_interleaved(std::string_view text) const;

  std::vector<State> next_;           // next_[state + byte] -> state
  std::vector<std::uint8_t> tag_at_;  // by state offset; 0xFF when the state is silent
  State tagged_bit_ = 0;
  std::uint8_t min_tag_ = 0;  // the best tag any keyword can give
  std::size_t max_keyword_ = 0;
};

}  // namespace quorvel
