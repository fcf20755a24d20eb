// Both levels of defaults: whole sections absent, and keys absent inside a
// present section.

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace quorvel {
namespace {

// Records a failure with the error text but still returns a default Config, so the calling test
// keeps running.
Config parse(const std::string& yaml) {
  auto config = Config::from_yaml(yaml);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().display());
  return config ? *config : Config{};
}

TEST(ConfigDefaults, EmptyDocumentsGiveAllSectionDefaults) {
  // "{}" is the documented case; an empty file, a file of comments and an
  // explicit empty document read the same way.
  for (const char* yaml : {"{}", "", "# nothing configured\n", "---\n", "~\n"}) {
    // Labels any failure with the YAML input being checked.
    SCOPED_TRACE(yaml);
    // Empty input, comments only, a bare document marker and YAML null must all equal a
    // default-constructed Config.
    EXPECT_EQ(parse(yaml), Config{});
  }
}

// Checks default construction, not parsing; the final validate call shows the defaults alone form
// a valid configuration.
TEST(ConfigDefaults, SectionDefaultsHoldTheDocumentedValues) {
  const Config config;
  EXPECT_EQ(config.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(config.server.upstream_url, "https://api.openai.com/v1");
  EXPECT_EQ(config.server.upstream_timeout_secs, 120U);
  EXPECT_FALSE(config.server.sanitize_tools);
  EXPECT_EQ(config.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(config.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(config.llm.max_context, 8192U);
  EXPECT_EQ(config.llm.top_k, 40U);
  EXPECT_EQ(config.llm.timeout_secs, 30U);
  EXPECT_EQ(config.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_FLOAT_EQ(config.routing.confidence_threshold, 0.8F);
  EXPECT_EQ(config.image_pipeline.jpeg_quality, 75U);
  EXPECT_EQ(config.image_pipeline.max_dimension, 1024U);
  EXPECT_EQ(config.image_pipeline.allowed_extensions,
            (std::vector<std::string>{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(config.image_pipeline.ignored_directories,
            (std::vector<std::string>{"assets", "icons", "images", "img", "static", "public"}));
  EXPECT_EQ(config.tool_execution.allowed_commands,
            (std::vector<std::string>{"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet",
                                      "cargo", "npm"}));
  EXPECT_EQ(config.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  EXPECT_EQ(config.cache.cache_dir, ".cache/quorvel");
  EXPECT_EQ(config.logging.level, "info");
  EXPECT_EQ(config.logging.format, "pretty");
  EXPECT_FALSE(config.logging.file.has_value());
  EXPECT_TRUE(config.upstreams.empty());
  EXPECT_TRUE(config.api_key_profiles.empty());
  EXPECT_TRUE(validate(config).has_value());
}

// require_confirmation_for has two defaults: {"rm"} when tool_execution is absent, and empty when
// the section is present without the key.
TEST(ConfigDefaults, RequireConfirmationForDependsOnWhetherTheSectionIsPresent) {
  // Another section being present does not make tool_execution present.
  EXPECT_EQ(parse("server: {}\n").tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  EXPECT_EQ(ToolExecutionConfig::section_default().require_confirmation_for, std::vector<std::string>{"rm"});

  const Config present = parse("tool_execution:\n  enabled: false\n");
  EXPECT_FALSE(present.tool_execution.enabled);
  EXPECT_TRUE(present.tool_execution.require_confirmation_for.empty());
  // allowed_commands keeps its key default inside a present section, unlike
  // require_confirmation_for.
  EXPECT_EQ(present.tool_execution.allowed_commands, default_allowed_commands());
  // A value-initialised ToolExecutionConfig matches the present-section case, while
  // section_default() matches the absent one.
  EXPECT_TRUE(ToolExecutionConfig{}.require_confirmation_for.empty());

  // A present but empty section is still present.
  EXPECT_TRUE(parse("tool_execution: {}\n").tool_execution.require_confirmation_for.empty());
  // A key with no value reads as a present, empty section.
  EXPECT_TRUE(parse("tool_execution:\n").tool_execution.require_confirmation_for.empty());
}

TEST(ConfigDefaults, KeysMissingFromAPresentSectionTakeTheirKeyDefaults) {
  // Only the named keys change; top_k 7 replaces 40, while every other key, such as temperature
  // 0.1, keeps its default.
  const Config config = parse("server:\n  bind: \"0.0.0.0:9000\"\nllm:\n  top_k: 7\n");
  EXPECT_EQ(config.server.bind, "0.0.0.0:9000");
  EXPECT_EQ(config.server.upstream_url, default_upstream_url());
  EXPECT_EQ(config.server.upstream_timeout_secs, 120U);
  EXPECT_EQ(config.llm.top_k, 7U);
  EXPECT_EQ(config.llm.endpoint, default_llm_endpoint());
  EXPECT_FLOAT_EQ(config.llm.temperature, 0.1F);
}

// The shipped example file spells out every default; it must stay in step
// with the code.
TEST(ConfigDefaults, ShippedDefaultFileEqualsTheBuiltInDefaults) {
  auto config = Config::load_from_file(std::string(QUORVEL_TEST_SOURCE_DIR) + "/config/default.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  // Any new key with a default must also be spelled out in default.yaml, or this comparison fails.
  EXPECT_EQ(*config, Config{});
}

}  // namespace
}  // namespace quorvel
