#include "intent/fast_classifier.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <span>
#include <string>
#include <string_view>

#include "intent/case_fold.h"
#include "intent/keyword_automaton.h"

namespace quorvel {
namespace {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reason;
  std::span<const std::string_view> keywords;
};

// Trailing blanks are part of the keywords that have them ("ls " must not hit
// the end of "tools").
constexpr std::array<std::string_view, 15> kShell = {
    "list the",   "show files", "ls ",  "dir ",     "find ", "grep ",   "count files", "how many",
    "search for", "look for",   "run ", "execute ", "build", "compile", "test"};
constexpr std::array<std::string_view, 6> kMeta = {"who are you", "what are you",      "about you",
                                                   "your name",   "your capabilities", "limitations"};
constexpr std::array<std::string_view, 11> kSimpleCode = {
    "fix ",      "error in", "syntax",    "regex",   "how do i ", "what is the ",
    "what does", "help me ", "one-liner", "shorten", "simplify"};
constexpr std::array<std::string_view, 9> kDebug = {"error",     "exception",   "stack trace", "crash", "bug",
                                                    "failed to", "not working", "why is it",   "debug"};
constexpr std::array<std::string_view, 8> kVision = {"screenshot", "image",        "picture",      "photo",
                                                     "diagram",    "look at this", "see attached", "see the"};
constexpr std::array<std::string_view, 8> kReview = {"review",  "audit",  "security", "performance",
                                                     "analyze", "check ", "assess",   "evaluate"};
constexpr std::array<std::string_view, 9> kArchitecture = {"design",      "refactor",    "architecture",
                                                           "improve",     "restructure", "pattern",
                                                           "new feature", "implement",   "plan "};
constexpr std::array<std::string_view, 8> kExploration = {"how does",   "how does this work", "where is",
                                                          "find where", "understand",         "explain",
                                                          "document",   "show me the"};

// The order of testing: the first group with a hit decides.
constexpr std::array<KeywordGroup, 8> kGroups = {{
    {Intent::Shell, 0.8F, "Matched shell-related keywords", kShell},
    {Intent::Meta, 0.9F, "Matched meta-question keywords", kMeta},
    {Intent::SimpleCode, 0.7F, "Matched simple code keywords", kSimpleCode},
    {Intent::Debug, 0.75F, "Matched debug/error keywords", kDebug},
    {Intent::Vision, 0.8F, "Matched vision-related keywords", kVision},
    {Intent::Review, 0.7F, "Matched review/analysis keywords", kReview},
    {Intent::Architecture, 0.7F, "Matched architecture/design keywords", kArchitecture},
    {Intent::Exploration, 0.7F, "Matched exploration/understanding keywords", kExploration},
}};

constexpr float kUnknownConfidence = 0.3F;

// Which keyword of a group hits first does not change the result, so all 74
// keywords go into one automaton tagged with their group's position, and the
// smallest tag found is the first group with a hit.
const KeywordAutomaton& keyword_automaton() {
  static const KeywordAutomaton automaton = [] {
    std::vector<TaggedKeyword> keywords;
    for (std::size_t group = 0; group < kGroups.size(); ++group) {
      for (const std::string_view keyword : kGroups[group].keywords) {
        assert(keyword.find('\n') == std::string_view::npos);  // see classify_fast
        keywords.push_back({keyword, static_cast<std::uint8_t>(group)});
      }
    }
    return KeywordAutomaton(keywords);
  }();
  return automaton;
}

IntentClassification unknown(std::string_view reason) {
  return {Intent::Unknown, kUnknownConfidence, std::string(reason), std::nullopt};
}

}  // namespace

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
  const auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                      [](const ChatMessage& m) { return m.role == MessageRole::User; });
  if (last_user == messages.rend()) return unknown("No user message found");
  const MessageContent& content = last_user->content;
  // An empty list of parts counts as no message; a list of images only does
  // not (its text view is empty, so nothing matches).
  if (content.is_text() ? content.text().empty() : content.parts().empty()) {
    return unknown("No user message found");
  }

  // The text view joins text parts with "\n", which is in no keyword: no hit
  // spans two parts, so each part is searched on its own and nothing is
  // joined or copied.
  std::optional<std::uint8_t> group;
  std::string folded;
  const auto search = [&](std::string_view text) {
    const std::optional<std::uint8_t> found =
        keyword_automaton().find_min_tag(fold_ascii_producing_code_points(text, folded));
    if (found && (!group || *found < *group)) group = found;
    return group == 0;  // the first group cannot be beaten
  };
  if (content.is_text()) {
    search(content.text());
  } else {
    for (const ContentPart& part : content.parts()) {
      const auto* text = std::get_if<ContentPart::Text>(&part.value);
      if (text != nullptr && search(text->text)) break;
    }
  }
  if (!group) return unknown("No patterns matched, using default");
  const KeywordGroup& hit = kGroups[*group];
  return {hit.intent, hit.confidence, std::string(hit.reason), std::nullopt};
}

}  // namespace quorvel
