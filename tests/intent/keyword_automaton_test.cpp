/*
 * Tests KeywordAutomaton::find_min_tag, which yields the smallest tag among the keywords that
 * occur in a text, or nullopt when none does. It also tests the case-fold helper. The automaton is
 * checked with hand-picked rows, with random texts compared against a naive search, and with hits
 * placed densely around every slice edge of a 4,000-byte text. The case-fold tests check that only
 * code points whose lower case is ASCII are rewritten, and that input needing no change is
 * returned without a copy.
 */
#include "intent/keyword_automaton.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "intent/case_fold.h"

namespace quorvel {
namespace {

// Overlapping keywords (shared prefixes, one inside another, suffix of another)
// exercise the failure links; the tags are deliberately not in keyword order.
const std::vector<TaggedKeyword> kKeywords = {
    {"he", 3}, {"she", 1}, {"his", 4}, {"hers", 0}, {"a b", 2}, {"ab-", 5}, {"bbbbbbbbbbbb", 6},
};

// The reference lowers only A–Z and then runs a plain substring search per keyword, keeping the
// smallest tag; any other byte is compared as it is.
std::optional<std::uint8_t> naive_min_tag(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<std::uint8_t> best;
  for (const TaggedKeyword& k : kKeywords) {
    if (text.find(k.text) != std::string::npos && (!best || k.tag < *best)) best = k.tag;
  }
  return best;
}

TEST(KeywordAutomaton, HandPickedTexts) {
  const KeywordAutomaton automaton(kKeywords);
  struct Row {
    const char* text;
    std::optional<std::uint8_t> tag;
  };
  // Examples: "USHERS" holds she (1), he (3) and hers (0), so 0 wins; "this" holds his (4); "hi s"
  // and "a\nb" break keywords apart; a byte between 's' and "he" leaves only he (3); eleven b's
  // are one short of the twelve-byte keyword.
  const Row rows[] = {
      {"", std::nullopt},
      {"h", std::nullopt},
      {"ushe", 1},
      {"USHERS", 0},
      {"hi s", std::nullopt},
      {"this", 4},
      {"a b", 2},
      {"a\nb", std::nullopt},
      {"xab-", 5},
      {"aB-", 5},
      {"h\xC3\xA9", std::nullopt},
      {"s\x80he", 3},
      {"bbbbbbbbbbb", std::nullopt},
      {"abbbbbbbbbbbbb", 6},
  };
  for (const Row& row : rows) EXPECT_EQ(automaton.find_min_tag(row.text), row.tag) << row.text;
}

// Texts of 1 KB and more are scanned as eight interleaved slices; compare
// with the naive search at many sizes and with keywords placed across the
// slice boundaries.
TEST(KeywordAutomaton, AgreesWithNaiveSearch) {
  const KeywordAutomaton automaton(kKeywords);
  // The fixed seed makes every round reproducible.
  std::mt19937 random(12345);
  // The alphabet includes upper-case S and H, a blank, a dash and a line break, so
  // case-insensitive hits and the keywords "a b" and "ab-" can form, along with near misses.
  const std::string alphabet = "abehirsSH -\n\xE2";
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 3000)(random);
    std::string text(size, 'x');
    // Sparse random letters keep hits rare enough that the best tag varies.
    const std::size_t letters = std::uniform_int_distribution<std::size_t>(0, size / 4)(random);
    for (std::size_t i = 0; i < letters; ++i) {
      text[random() % size] = alphabet[random() % alphabet.size()];
    }
    // size > 20 keeps size minus the longest keyword (12 bytes) from underflowing below.
    if (size > 20 && round % 3 == 0) {
      const TaggedKeyword& k = kKeywords[random() % kKeywords.size()];
      // slice is size/8 rounded up; for size 3,000 it is 375.
      const std::size_t slice = (size + 7) / 8;
      // The keyword starts up to its length minus one before a boundary k·slice with k from 1 to
      // 7, so it straddles the boundary or starts on it. For example, with size 1,000, k = 3 and
      // "hers" offset by 2, at = 373, covering bytes 373 to 376 across 375; the min keeps the
      // keyword inside the text.
      const std::size_t at =
          std::min(size - k.text.size(), (1 + random() % 7) * slice - random() % k.text.size());
      text.replace(at, k.text.size(), k.text);
    }
    ASSERT_EQ(automaton.find_min_tag(text), naive_min_tag(text)) << "size " << size;
  }
}

TEST(KeywordAutomaton, HitAcrossEverySliceEdgeOfALongText) {
  const KeywordAutomaton automaton(kKeywords);
  const std::size_t size = 4000;  // eight slices of 500 bytes
  for (std::size_t edge = 0; edge <= size; edge += 500) {
    // Starts run from 16 before each edge to 15 after it, and at + 12 <= size keeps even the
    // twelve-byte keyword inside, which trims the ranges near the final edge.
    for (std::size_t at = edge > 16 ? edge - 16 : 0; at < edge + 16 && at + 12 <= size; ++at) {
      std::string text(size, 'x');
      text.replace(at, 4, "hers");
      // "hers" also contains "he" (3); the smaller tag, 0, must win.
      ASSERT_EQ(automaton.find_min_tag(text), std::optional<std::uint8_t>(0)) << at;
      text = std::string(size, 'x');
      text.replace(at, 12, "bbbbbbbbbbbb");  // the longest keyword
      ASSERT_EQ(automaton.find_min_tag(text), std::optional<std::uint8_t>(6)) << at;
    }
  }
}

TEST(CaseFold, ReplacesOnlyCodePointsThatLowerCaseToAscii) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"", ""},
      {"Plain ASCII stays", "Plain ASCII stays"},
      {"\u212A", "k"},
      {"\u0130", "i\u0307"},
      {"A\u212AB\u0130C\u212A", "AkBi\u0307Ck"},
      {"\u212B \u00C9 \u03A3 \uFF34", "\u212B \u00C9 \u03A3 \uFF34"},  // lower-case to non-ASCII
      {"\xE2\x84", "\xE2\x84"},                                        // truncated sequence
  };
  for (const Row& row : rows) {
    std::string scratch;
    // The result may point into scratch, so scratch must outlive the comparison.
    EXPECT_EQ(fold_ascii_producing_code_points(row.in, scratch), row.out);
  }
}

TEST(CaseFold, NoCopyWithoutSpecialCodePoints) {
  const std::string text = "nothing to replace \u00C9";
  std::string scratch;
  // Equal data pointers prove the input itself is returned; the non-ASCII É alone does not trigger
  // a rewrite.
  EXPECT_EQ(fold_ascii_producing_code_points(text, scratch).data(), text.data());
}

}  // namespace
}  // namespace quorvel
