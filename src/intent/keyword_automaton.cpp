#include "intent/keyword_automaton.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <deque>
#include <limits>

namespace quorvel {
namespace {

constexpr std::uint8_t kNoTag = std::numeric_limits<std::uint8_t>::max();

// Below this size one stream is as fast as several and simpler.
constexpr std::size_t kInterleaveMin = 1024;

// One stream is bounded by the latency of its table loads, each depending on
// the last: independent streams over slices of the text keep the core busy.
// Eight measured best here (3.1 GB/s against 1.7 with four; twelve and
// sixteen run out of registers).
constexpr std::size_t kStreams = 8;

// Steps between hit tests of the interleaved scan.
constexpr std::size_t kBlock = 64;

struct TrieNode {
  std::vector<std::int32_t> child;  // by class; -1 when absent
  std::uint8_t tag = kNoTag;
};

}  // namespace

KeywordAutomaton::KeywordAutomaton(std::span<const TaggedKeyword> keywords) {
  // Input classes while building: bytes that act alike share a column of the
  // trie; class 0 is "in no keyword".
  std::uint8_t class_of[256] = {};
  std::uint32_t classes = 1;
  for (const TaggedKeyword& keyword : keywords) {
    assert(!keyword.text.empty());
    for (const char c : keyword.text) {
      const auto byte = static_cast<unsigned char>(c);
      assert(!(byte >= 'A' && byte <= 'Z'));
      if (class_of[byte] == 0) class_of[byte] = static_cast<std::uint8_t>(classes++);
    }
    max_keyword_ = std::max(max_keyword_, keyword.text.size());
  }
  // Input folding: an upper-case letter walks the same edges as its lower case.
  for (unsigned char c = 'A'; c <= 'Z'; ++c) class_of[c] = class_of[c - 'A' + 'a'];

  std::vector<TrieNode> trie(1);
  trie[0].child.assign(classes, -1);
  min_tag_ = kNoTag;
  for (const TaggedKeyword& keyword : keywords) {
    std::size_t node = 0;
    for (const char c : keyword.text) {
      const std::uint8_t cls = class_of[static_cast<unsigned char>(c)];
      if (trie[node].child[cls] < 0) {
        trie[node].child[cls] = static_cast<std::int32_t>(trie.size());
        trie.push_back(TrieNode{std::vector<std::int32_t>(classes, -1), kNoTag});
      }
      node = static_cast<std::size_t>(trie[node].child[cls]);
    }
    trie[node].tag = std::min(trie[node].tag, keyword.tag);
    min_tag_ = std::min(min_tag_, keyword.tag);
  }

  // Breadth-first: failure links and the complete transition function. A
  // state's tag also covers every keyword that ends in its longest proper
  // suffix, so a scan only has to look at the state it lands in.
  const std::size_t count = trie.size();
  std::vector<std::vector<std::size_t>> delta(count, std::vector<std::size_t>(classes, 0));
  std::vector<std::size_t> fail(count, 0);
  std::vector<std::uint8_t> tag(count, kNoTag);
  std::deque<std::size_t> queue;
  for (std::uint32_t cls = 0; cls < classes; ++cls) {
    if (const std::int32_t child = trie[0].child[cls]; child >= 0) {
      delta[0][cls] = static_cast<std::size_t>(child);
      queue.push_back(static_cast<std::size_t>(child));
    }
  }
  tag[0] = trie[0].tag;
  while (!queue.empty()) {
    const std::size_t node = queue.front();
    queue.pop_front();
    tag[node] = std::min(trie[node].tag, tag[fail[node]]);
    for (std::uint32_t cls = 0; cls < classes; ++cls) {
      const std::int32_t child = trie[node].child[cls];
      if (child < 0) {
        delta[node][cls] = delta[fail[node]][cls];
        continue;
      }
      const auto next = static_cast<std::size_t>(child);
      fail[next] = node == 0 ? 0 : delta[fail[node]][cls];
      delta[node][cls] = next;
      queue.push_back(next);
    }
  }

  // Renumber: silent states first (the root stays 0), tagged states from
  // offset tagged_bit_ on, so that OR-ing the states a scan passes through
  // tells whether it passed a tagged one. Each row has an entry per byte.
  constexpr std::size_t kRow = 256;
  std::size_t silent_count = 0;
  for (std::size_t s = 0; s < count; ++s) silent_count += tag[s] == kNoTag ? 1 : 0;
  tagged_bit_ = static_cast<State>(std::bit_ceil(std::max<std::size_t>(silent_count * kRow, kRow)));
  std::vector<std::size_t> offset_of(count);
  std::size_t silent = 0;
  std::size_t tagged = 0;
  for (std::size_t s = 0; s < count; ++s) {
    offset_of[s] = tag[s] == kNoTag ? silent++ * kRow : tagged_bit_ + tagged++ * kRow;
  }
  next_.assign(tagged_bit_ + tagged * kRow, 0);
  tag_at_.assign(next_.size(), kNoTag);
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t byte = 0; byte < kRow; ++byte) {
      next_[offset_of[s] + byte] = static_cast<State>(offset_of[delta[s][class_of[byte]]]);
    }
    tag_at_[offset_of[s]] = tag[s];
  }
}

std::optional<std::uint8_t> KeywordAutomaton::find_min_tag(std::string_view text) const {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const std::uint8_t best = text.size() < kInterleaveMin ? scan_range(begin, begin + text.size(), 0, kNoTag)
                                                         : scan_interleaved(text);
  if (best == kNoTag) return std::nullopt;
  return best;
}

std::uint8_t KeywordAutomaton::scan_range(const unsigned char* pos, const unsigned char* end, State state,
                                          std::uint8_t best) const {
  for (; pos != end; ++pos) {
    state = next_[state + *pos];
    if (state & tagged_bit_) [[unlikely]] {
      best = std::min(best, tag_at_[state]);
      if (best == min_tag_) return best;
    }
  }
  return best;
}

std::uint8_t KeywordAutomaton::scan_interleaved(std::string_view text) const {
  // Stream k reports the hits that end inside slice k. It starts max_keyword_
  // - 1 bytes before its slice so that a keyword crossing into the slice is
  // seen whole; hits it reports in that lead-in are real hits too.
  const std::size_t size = text.size();
  const std::size_t slice = (size + kStreams - 1) / kStreams;
  const std::size_t lead_in = max_keyword_ - 1;
  const auto* base = reinterpret_cast<const unsigned char*>(text.data());
  std::array<const unsigned char*, kStreams> pos{};
  std::array<const unsigned char*, kStreams> end{};
  std::size_t common = size;
  for (std::size_t k = 0; k < kStreams; ++k) {
    const std::size_t stop = std::min(size, (k + 1) * slice);
    const std::size_t start = std::min(stop, k * slice > lead_in ? k * slice - lead_in : 0);
    pos[k] = base + start;
    end[k] = base + stop;
    common = std::min(common, stop - start);
  }

  // The inner loop only ORs the states together; a block in which a stream
  // passed a tagged state is scanned again, precisely, from the saved states.
  const State* next = next_.data();
  std::array<State, kStreams> state{};
  std::uint8_t best = kNoTag;
  for (std::size_t block = 0; block < common; block += kBlock) {
    const std::size_t block_end = std::min(common, block + kBlock);
    const std::array<State, kStreams> start = state;
    State seen = 0;
    for (std::size_t i = block; i < block_end; ++i) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kStreams; ++k) {
        state[k] = next[state[k] + pos[k][i]];
        seen |= state[k];
      }
    }
    if ((seen & tagged_bit_) != 0) [[unlikely]] {
      for (std::size_t k = 0; k < kStreams; ++k) {
        best = scan_range(pos[k] + block, pos[k] + block_end, start[k], best);
        if (best == min_tag_) return best;
      }
    }
  }
  for (std::size_t k = 0; k < kStreams && best != min_tag_; ++k) {
    best = scan_range(pos[k] + common, end[k], state[k], best);
  }
  return best;
}

}  // namespace quorvel
