// Reading YAML text onto the records: every key, unknown keys, type misfits,
// duplicate and missing keys, syntax errors and their positions.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/config.h"

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

// The Parse payload (the reader's message) of a document that must fail.
std::string parse_error(const std::string& yaml) {
  // Returns an empty string when the document parses, so the caller's comparison fails along with
  // the recorded failure. A non-Parse error still returns its payload after the failed kind
  // expectation.
  auto config = Config::from_yaml(yaml);
  if (config) {
    ADD_FAILURE() << "parsed without error:\n" << yaml;
    return {};
  }
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Parse) << config.error().display();
  return config.error().payload();
}

// Every key set to a value other than its default, so a key the reader
// drops or misspells shows up as a default.
constexpr const char* kEveryKey = R"(
server:
  bind: "0.0.0.0:9999"
  upstream_url: "http://127.0.0.1:1/v1"
  upstream_timeout_secs: 18446744073709551615
  sanitize_tools: true
llm:
  endpoint: "http://127.0.0.1:2/v1/chat/completions"
  model: "tiny"
  max_context: 4096
  temperature: 0.5
  top_p: 1
  top_k: 4294967295
  repeat_penalty: 2.5e0
  timeout_secs: 0x10
routing:
  local_only_intents: [SHELL]
  remote_only_intents: ["CODE", 'META']
  fast_local_intents: []
  confidence_threshold: 0.25
  uncertain_fallback_to_remote: False
text_compression:
  max_files_in_listing: 1
  max_lines_per_file: 2
  max_diff_hunks: 0o17
  include_file_sizes: false
  include_timestamps: TRUE
image_pipeline:
  enabled: false
  max_dimension: 64
  jpeg_quality: 255
  strip_metadata: false
  ocr_engine: none
  ocr_fallback_threshold: .5
  vision_caption_max_tokens: 7
  drop_decorative: false
  allowed_extensions: [".tif"]
  ignored_directories:
    - vendor
tool_execution:
  enabled: false
  allowed_commands: [ls]
  command_timeout_sec: 5
  max_output_bytes: 6
  require_confirmation_for: [git, rm]
cache:
  enabled: false
  ttl_minutes: 9
  similarity_threshold: 1.0
  image_hash_cache: false
  cache_dir: /tmp/c
logging:
  level: "quorvel=debug"
  format: json
  file: quorvel.log
  include_request_id: false
upstreams:
  - name: a
    url: "http://127.0.0.1:3/v1"
    api_key: "sk-a"
    user_agent: "agent/1"
    models: [m1, m2]
  - name: b
    url: "http://127.0.0.1:4/v1"
api_key_profiles:
  - name: editor
    key: k1
    chain: [b, a]
    skip_intent_classification: true
)";

// kEveryKey uses varied spellings on purpose: an integer for the float top_p, hex 0x10, octal
// 0o17, TRUE and False, a float written .5, and the largest 64-bit and 32-bit unsigned values.
TEST(ConfigRead, ReadsEveryKeyOfEverySection) {
  auto parsed = Config::from_yaml(kEveryKey);
  // jpeg_quality 255 fits its 8 bits but fails validation; read the records
  // through a document that passes, then check that value separately.
  ASSERT_FALSE(parsed.has_value());
  // Validation runs only after the whole document has been read, and its message is the payload
  // here.
  EXPECT_EQ(parsed.error().payload(), "image_pipeline.jpeg_quality must be between 1 and 100");
  std::string valid = kEveryKey;
  // 17 is the length of "jpeg_quality: 255": 13 for the key and colon, 1 space and 3 digits. Only
  // the value changes, to 100, the top of the allowed range.
  valid.replace(valid.find("jpeg_quality: 255"), 17, "jpeg_quality: 100");
  auto config_or = Config::from_yaml(valid);
  ASSERT_TRUE(config_or.has_value()) << config_or.error().display();
  const Config& c = *config_or;

  // 18446744073709551615 is the largest 64-bit unsigned value, and it is read without overflow.
  EXPECT_EQ(c.server, (ServerConfig{"0.0.0.0:9999", "http://127.0.0.1:1/v1", 18446744073709551615ULL, true}));
  // top_p written as the integer 1 becomes 1.0F, top_k holds the largest 32-bit unsigned value,
  // 2.5e0 becomes 2.5F and 0x10 becomes 16.
  EXPECT_EQ(c.llm, (LlmConfig{"http://127.0.0.1:2/v1/chat/completions", "tiny", 4096, 0.5F, 1.0F, 4294967295U,
                              2.5F, 16}));
  // Quoted and unquoted strings read alike, and False with a capital letter reads as false.
  EXPECT_EQ(c.routing, (RoutingConfig{{"SHELL"}, {"CODE", "META"}, {}, 0.25F, false}));
  // 0o17 is octal, 1*8+7 = 15, and TRUE reads as true.
  EXPECT_EQ(c.text_compression, (TextCompressionConfig{1, 2, 15, false, true}));
  // .5, with no leading digit, reads as 0.5.
  EXPECT_EQ(c.image_pipeline,
            (ImagePipelineConfig{false, 64, 100, false, "none", 0.5F, 7, false, {".tif"}, {"vendor"}}));
  // The record is filled field by field from a default, then compared whole. Any field the
  // document does not set must therefore equal its default-constructed value.
  ToolExecutionConfig tools;
  tools.enabled = false;
  tools.allowed_commands = {"ls"};
  tools.command_timeout_sec = 5;
  tools.max_output_bytes = 6;
  tools.require_confirmation_for = {"git", "rm"};
  EXPECT_EQ(c.tool_execution, tools);
  EXPECT_EQ(c.cache, (CacheConfig{false, 9, 1.0F, false, "/tmp/c"}));
  EXPECT_EQ(c.logging, (LoggingConfig{"quorvel=debug", "json", "quorvel.log", false}));
  ASSERT_EQ(c.upstreams.size(), 2U);
  EXPECT_EQ(c.upstreams[0],
            (UpstreamConfig{"a", "http://127.0.0.1:3/v1", "sk-a", "agent/1", Strings{"m1", "m2"}}));
  // The second upstream gives only a name and url, so its key and agent read as absent and its
  // model list as empty.
  EXPECT_EQ(c.upstreams[1], (UpstreamConfig{"b", "http://127.0.0.1:4/v1", std::nullopt, std::nullopt, {}}));
  ASSERT_EQ(c.api_key_profiles.size(), 1U);
  EXPECT_EQ(c.api_key_profiles[0], (ApiKeyProfile{"editor", "k1", Strings{"b", "a"}, true}));
}

TEST(ConfigRead, UnknownKeysAreIgnoredAtEveryLevel) {
  // Unknown keys at the top level, inside a section, inside a list item and nested within an
  // unknown value are all skipped without error.
  auto config = Config::from_yaml(R"(
not_a_section: {anything: [1, 2]}
server:
  colour: blue
  bind: "127.0.0.1:1"
upstreams:
  - name: a
    url: u
    weight: 3
api_key_profiles:
  - {name: p, key: k, chain: [], extra: {deep: true}}
)");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->server.bind, "127.0.0.1:1");
  EXPECT_EQ(config->upstreams.size(), 1U);
  EXPECT_EQ(config->api_key_profiles.size(), 1U);
}

TEST(ConfigRead, EmptyValuesReadAsEmptyCollectionsOrAbsentTexts) {
  // An empty value for a list reads as an empty list. Both ~ and an empty value for an optional
  // text read as absent.
  auto config = Config::from_yaml(
      "routing:\n  local_only_intents:\nlogging:\n  file: ~\nupstreams:\n  - name: a\n    url: u\n    "
      "api_key:\n");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_TRUE(config->routing.local_only_intents.empty());
  EXPECT_FALSE(config->logging.file.has_value());
  EXPECT_FALSE(config->upstreams[0].api_key.has_value());
}

TEST(ConfigRead, NumbersAndBooleansAreReadByTheirYamlSpelling) {
  struct Case {
    std::string yaml;
    std::uint64_t timeout;
  };
  // A leading + or leading zeros still read as decimal, 0x1F is 31, 0o17 is 15, and -0 is accepted
  // as 0 for an unsigned key.
  for (const auto& c :
       std::vector<Case>{{"7", 7}, {"+7", 7}, {"007", 7}, {"0x1F", 31}, {"0o17", 15}, {"-0", 0}}) {
    auto config = Config::from_yaml("server:\n  upstream_timeout_secs: " + c.yaml + "\n");
    ASSERT_TRUE(config.has_value()) << c.yaml << ": " << config.error().display();
    EXPECT_EQ(config->server.upstream_timeout_secs, c.timeout) << c.yaml;
  }
  // -.inf reads as negative infinity, and 1e-400 lies below the smallest float so it reads as 0.
  // The integer 3 is accepted for a float key.
  auto floats = Config::from_yaml("llm:\n  temperature: -.inf\n  top_p: 1e-400\n  repeat_penalty: 3\n");
  ASSERT_TRUE(floats.has_value()) << floats.error().display();
  EXPECT_TRUE(std::isinf(floats->llm.temperature) && floats->llm.temperature < 0);
  EXPECT_EQ(floats->llm.top_p, 0.0F);
  EXPECT_EQ(floats->llm.repeat_penalty, 3.0F);
}

TEST(ConfigRead, ValuesThatDoNotFitTheirKeyAreParseErrors) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Each message starts with the dotted key path, using [i] for a list index, and ends with the
  // position of the value. For example, "  upstream_timeout_secs: " is 2 + 21 + 2 = 25 characters,
  // so the value starts at column 26. A non-mapping root carries no path. Range checks follow each
  // field's width: 8 bits for jpeg_quality and 32 bits for max_dimension. yes and 1 are not
  // booleans, and "12" is not an integer.
  const std::vector<Case> cases = {
      {"server:\n  upstream_timeout_secs: -1\n",
       "server.upstream_timeout_secs: invalid value: found a negative number, expected an unsigned 64-bit "
       "integer at line 2 column 26"},
      {"server:\n  upstream_timeout_secs: 18446744073709551616\n",
       "server.upstream_timeout_secs: invalid value: found a number out of range, expected an unsigned "
       "64-bit "
       "integer at line 2 column 26"},
      {"image_pipeline:\n  jpeg_quality: 300\n",
       "image_pipeline.jpeg_quality: invalid value: found a number out of range, expected an unsigned 8-bit "
       "integer at line 2 column 17"},
      {"image_pipeline:\n  max_dimension: 4294967296\n",
       "image_pipeline.max_dimension: invalid value: found a number out of range, expected an unsigned "
       "32-bit "
       "integer at line 2 column 18"},
      {"llm:\n  max_context: 1.5\n",
       "llm.max_context: invalid type: found a floating point number, expected an unsigned 64-bit integer at "
       "line 2 column 16"},
      {"llm:\n  max_context: \"12\"\n",
       "llm.max_context: invalid type: found a string, expected an unsigned 64-bit integer at line 2 column "
       "16"},
      {"llm:\n  temperature: 1e39\n",
       "llm.temperature: invalid value: found a number out of range, expected a 32-bit float at line 2 "
       "column 16"},
      {"llm:\n  temperature: warm\n",
       "llm.temperature: invalid type: found a string, expected a 32-bit float at line 2 column 16"},
      {"server:\n  sanitize_tools: yes\n",
       "server.sanitize_tools: invalid type: found a string, expected a boolean at line 2 column 19"},
      {"server:\n  sanitize_tools: 1\n",
       "server.sanitize_tools: invalid type: found an integer, expected a boolean at line 2 column 19"},
      {"server:\n  bind: {host: a}\n",
       "server.bind: invalid type: found a mapping, expected a string at line 2 column 9"},
      {"server:\n  bind: [a]\n",
       "server.bind: invalid type: found a sequence, expected a string at line 2 column 9"},
      {"server:\n  bind: ~\n", "server.bind: invalid type: found null, expected a string at line 2 column 9"},
      {"routing:\n  fast_local_intents: SHELL\n",
       "routing.fast_local_intents: invalid type: found a string, expected a sequence at line 2 column 23"},
      {"routing:\n  fast_local_intents: [SHELL, [META]]\n",
       "routing.fast_local_intents[1]: invalid type: found a sequence, expected a string at line 2 column "
       "31"},
      {"server: 5\n", "server: invalid type: found an integer, expected a mapping at line 1 column 9"},
      {"- a\n", "invalid type: found a sequence, expected a mapping at line 1 column 1"},
      {"upstreams: {name: a}\n",
       "upstreams: invalid type: found a mapping, expected a sequence at line 1 column 12"},
  };
  // Messages are compared whole, not as substrings.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

// A credential must not reach an error text, whatever is wrong around it.
TEST(ConfigRead, ErrorsNeverQuoteValues) {
  // Each document puts the marker text into a credential field in a different faulty shape. It
  // appears as a mapping key, inside a sequence, beside a missing url, with a bad escape, with an
  // escape the reader cannot decode, and in a profile whose chain has the wrong type.
  const std::vector<std::string> documents = {
      "upstreams:\n  - name: a\n    url: u\n    api_key: {secret-value-1: x}\n",
      "upstreams:\n  - name: a\n    url: u\n    api_key: [secret-value-1]\n",
      "upstreams:\n  - name: a\n    api_key: secret-value-1\n",
      "upstreams:\n  - name: a\n    url: u\n    api_key: \"secret-value-1\\q\"\n",
      "upstreams:\n  - name: a\n    url: u\n    api_key: \"secret\\uD8001\"\n",
      "api_key_profiles:\n  - {name: p, key: secret-value-1, chain: secret-value-1}\n",
  };
  for (const auto& yaml : documents) {
    const std::string message = parse_error(yaml);
    // Searching for the marker's first word catches any whole or partial copy of it, and the next
    // two checks reject the escape's digits in either case.
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("D800"), std::string::npos) << message;
    EXPECT_EQ(message.find("d800"), std::string::npos) << message;
  }
}

TEST(ConfigRead, KeysGivenTwiceAreParseErrors) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Duplicates are reported with both positions. The check covers unknown keys and sections, a
  // quoted spelling of the same key, keys inside unknown nested values, keys of a list item, and
  // complex keys, which the message shows as `[...]`. Columns count from 1, so in "  deep: [{x: 1,
  // x: 2}]" the first x is at column 11 and the second at column 17.
  const std::vector<Case> cases = {
      {"server:\n  bind: a\n  bind: b\n",
       "duplicate entry with key `bind` (first defined at line 2 column 3) at line 3 column 3"},
      {"server: {}\nserver: {}\n",
       "duplicate entry with key `server` (first defined at line 1 column 1) at line 2 column 1"},
      // Unknown keys and unknown sections count too, and so do quoted spellings.
      {"colour: red\n\"colour\": blue\n",
       "duplicate entry with key `colour` (first defined at line 1 column 1) at line 2 column 1"},
      {"extra:\n  deep: [{x: 1, x: 2}]\n",
       "duplicate entry with key `x` (first defined at line 2 column 11) at line 2 column 17"},
      {"upstreams:\n  - name: a\n    url: u\n    name: b\n",
       "duplicate entry with key `name` (first defined at line 2 column 5) at line 4 column 5"},
      {"? [a, b]\n: 1\n? [a, b]\n: 2\n",
       "duplicate entry with key `[...]` (first defined at line 1 column 3) at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.yaml), c.message) << c.yaml;
}

TEST(ConfigRead, MissingRequiredKeysNameTheKey) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  // Only the first failing item of a list is reported, even when both items lack url. An item that
  // is null has no position to give.
  const std::vector<Case> cases = {
      {"upstreams:\n  - url: u\n", "upstreams[0]: missing field `name` at line 2 column 5"},
      {"upstreams:\n  - name: a\n  - name: b\n", "upstreams[0]: missing field `url` at line 2 column 5"},
      {"upstreams:\n  -\n", "upstreams[0]: missing field `name`"},
      {"api_key_profiles:\n  - name: p\n    key: k\n",
       "api_key_profiles[0]: missing field `chain` at line 2 column 5"},
      {"api_key_profiles:\n  - {name: p, chain: []}\n",
       "api_key_profiles[0]: missing field `key` at line 2 column 5"},
      {"api_key_profiles:\n  - {key: k, chain: []}\n",
       "api_key_profiles[0]: missing field `name` at line 2 column 5"},
  };
  // The message is matched as a substring, so text around the expected message is allowed.
  for (const auto& c : cases) {
    const std::string message = parse_error(c.yaml);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

TEST(ConfigRead, SyntaxErrorsCarryThePosition) {
  EXPECT_EQ(parse_error("server:\n  bind: [a\n"), "end of sequence flow not found at line 3 column 1");
  // The alias *b names no anchor. The anchor &a is defined but unused, which is not an error.
  EXPECT_EQ(parse_error("server: &a\nllm: *b\n"), "the referenced anchor is not defined at line 2 column 6");
  // 5000 levels of brackets exceed the nesting limit, and this error carries no position.
  EXPECT_EQ(parse_error("extra: " + std::string(5000, '[') + std::string(5000, ']')),
            "the document is nested too deeply");
  // The --- line starts a second document, and the error gives that document's position.
  EXPECT_EQ(parse_error("a: 1\n---\nb: 2\n"),
            "the configuration must be a single YAML document, found a second one at line 3 column 1");
}

// Aliases may form cycles in yaml-cpp; reading must still end.
TEST(ConfigRead, CyclicAliasesEndInATypeError) {
  // The anchored sequence holds an alias to itself, so its first element is that same sequence.
  // Reading stops with a type error instead of recursing. Column 23 follows from "
  // fast_local_intents: " being 22 characters long.
  EXPECT_EQ(
      parse_error("routing:\n  fast_local_intents: &a [*a]\n"),
      "routing.fast_local_intents[0]: invalid type: found a sequence, expected a string at line 2 column 23");
}

}  // namespace
}  // namespace quorvel
