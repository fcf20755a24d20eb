#include "config/config_reader.h"

#include <fmt/format.h>

#include <string_view>

#include "config/yaml_value.h"

namespace quorvel {
namespace {

// yaml-cpp appends the offending characters to two of its syntax messages;
// they may come from a quoted credential, so only the fixed part is kept.
std::string syntax_message(const YAML::Exception& e) {
  std::string message = e.msg;
  for (std::string_view prefix : {std::string_view(YAML::ErrorMsg::INVALID_ESCAPE),
                                  std::string_view(YAML::ErrorMsg::INVALID_UNICODE)}) {
    if (message.starts_with(prefix)) {
      message.resize(prefix.size());
      while (!message.empty() && (message.back() == ' ' || message.back() == ':')) message.pop_back();
    }
  }
  return message + yaml_position(e.mark);
}

void read_section(const YamlValue& value, ServerConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "bind") out.bind = v.text();
    else if (key == "upstream_url") out.upstream_url = v.text();
    else if (key == "upstream_timeout_secs") out.upstream_timeout_secs = v.unsigned_integer<std::uint64_t>();
    else if (key == "sanitize_tools") out.sanitize_tools = v.boolean();
  }
}

void read_section(const YamlValue& value, LlmConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "endpoint") out.endpoint = v.text();
    else if (key == "model") out.model = v.text();
    else if (key == "max_context") out.max_context = v.unsigned_integer<std::uint64_t>();
    else if (key == "temperature") out.temperature = v.float32();
    else if (key == "top_p") out.top_p = v.float32();
    else if (key == "top_k") out.top_k = v.unsigned_integer<std::uint32_t>();
    else if (key == "repeat_penalty") out.repeat_penalty = v.float32();
    else if (key == "timeout_secs") out.timeout_secs = v.unsigned_integer<std::uint64_t>();
  }
}

void read_section(const YamlValue& value, RoutingConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "local_only_intents") out.local_only_intents = v.text_list();
    else if (key == "remote_only_intents") out.remote_only_intents = v.text_list();
    else if (key == "fast_local_intents") out.fast_local_intents = v.text_list();
    else if (key == "confidence_threshold") out.confidence_threshold = v.float32();
    else if (key == "uncertain_fallback_to_remote") out.uncertain_fallback_to_remote = v.boolean();
  }
}

void read_section(const YamlValue& value, TextCompressionConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "max_files_in_listing") out.max_files_in_listing = v.unsigned_integer<std::uint64_t>();
    else if (key == "max_lines_per_file") out.max_lines_per_file = v.unsigned_integer<std::uint64_t>();
    else if (key == "max_diff_hunks") out.max_diff_hunks = v.unsigned_integer<std::uint64_t>();
    else if (key == "include_file_sizes") out.include_file_sizes = v.boolean();
    else if (key == "include_timestamps") out.include_timestamps = v.boolean();
  }
}

void read_section(const YamlValue& value, ImagePipelineConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "enabled") out.enabled = v.boolean();
    else if (key == "max_dimension") out.max_dimension = v.unsigned_integer<std::uint32_t>();
    else if (key == "jpeg_quality") out.jpeg_quality = v.unsigned_integer<std::uint8_t>();
    else if (key == "strip_metadata") out.strip_metadata = v.boolean();
    else if (key == "ocr_engine") out.ocr_engine = v.text();
    else if (key == "ocr_fallback_threshold") out.ocr_fallback_threshold = v.float32();
    else if (key == "vision_caption_max_tokens") out.vision_caption_max_tokens = v.unsigned_integer<std::uint32_t>();
    else if (key == "drop_decorative") out.drop_decorative = v.boolean();
    else if (key == "allowed_extensions") out.allowed_extensions = v.text_list();
    else if (key == "ignored_directories") out.ignored_directories = v.text_list();
  }
}

void read_section(const YamlValue& value, ToolExecutionConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "enabled") out.enabled = v.boolean();
    else if (key == "allowed_commands") out.allowed_commands = v.text_list();
    else if (key == "command_timeout_sec") out.command_timeout_sec = v.unsigned_integer<std::uint64_t>();
    else if (key == "max_output_bytes") out.max_output_bytes = v.unsigned_integer<std::uint64_t>();
    else if (key == "require_confirmation_for") out.require_confirmation_for = v.text_list();
  }
}

void read_section(const YamlValue& value, CacheConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "enabled") out.enabled = v.boolean();
    else if (key == "ttl_minutes") out.ttl_minutes = v.unsigned_integer<std::uint64_t>();
    else if (key == "similarity_threshold") out.similarity_threshold = v.float32();
    else if (key == "image_hash_cache") out.image_hash_cache = v.boolean();
    else if (key == "cache_dir") out.cache_dir = v.text();
  }
}

void read_section(const YamlValue& value, LoggingConfig& out) {
  for (const auto& [key, v] : value.entries()) {
    if (key == "level") out.level = v.text();
    else if (key == "format") out.format = v.text();
    else if (key == "file") out.file = v.optional_text();
    else if (key == "include_request_id") out.include_request_id = v.boolean();
  }
}

// Required keys are reported after the keys that are present have been read,
// in declared order.
void require(const YamlValue& value, bool present, std::string_view key) {
  if (!present) value.fail(fmt::format("missing field `{}`", key));
}

UpstreamConfig read_upstream(const YamlValue& value) {
  UpstreamConfig out;
  bool has_name = false;
  bool has_url = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "name") {
      out.name = v.text();
      has_name = true;
    } else if (key == "url") {
      out.url = v.text();
      has_url = true;
    } else if (key == "api_key") out.api_key = v.optional_text();
    else if (key == "user_agent") out.user_agent = v.optional_text();
    else if (key == "models") out.models = v.text_list();
  }
  require(value, has_name, "name");
  require(value, has_url, "url");
  return out;
}

ApiKeyProfile read_profile(const YamlValue& value) {
  ApiKeyProfile out;
  bool has_name = false;
  bool has_key = false;
  bool has_chain = false;
  for (const auto& [key, v] : value.entries()) {
    if (key == "name") {
      out.name = v.text();
      has_name = true;
    } else if (key == "key") {
      out.key = v.text();
      has_key = true;
    } else if (key == "chain") {
      out.chain = v.text_list();
      has_chain = true;
    } else if (key == "skip_intent_classification") out.skip_intent_classification = v.boolean();
  }
  require(value, has_name, "name");
  require(value, has_key, "key");
  require(value, has_chain, "chain");
  return out;
}

// A section that is present starts from its key defaults; Config{} holds the
// section defaults for the sections that are absent.
template <typename Section>
Section read_present_section(const YamlValue& value) {
  Section section;
  read_section(value, section);
  return section;
}

Config map_config(const YamlValue& root) {
  Config config;
  for (const auto& [key, v] : root.entries()) {
    if (key == "server") config.server = read_present_section<ServerConfig>(v);
    else if (key == "llm") config.llm = read_present_section<LlmConfig>(v);
    else if (key == "routing") config.routing = read_present_section<RoutingConfig>(v);
    else if (key == "text_compression") config.text_compression = read_present_section<TextCompressionConfig>(v);
    else if (key == "image_pipeline") config.image_pipeline = read_present_section<ImagePipelineConfig>(v);
    else if (key == "tool_execution") config.tool_execution = read_present_section<ToolExecutionConfig>(v);
    else if (key == "cache") config.cache = read_present_section<CacheConfig>(v);
    else if (key == "logging") config.logging = read_present_section<LoggingConfig>(v);
    else if (key == "upstreams") {
      config.upstreams.clear();
      for (const auto& item : v.items()) config.upstreams.push_back(read_upstream(item));
    } else if (key == "api_key_profiles") {
      config.api_key_profiles.clear();
      for (const auto& item : v.items()) config.api_key_profiles.push_back(read_profile(item));
    }
  }
  return config;
}

}  // namespace

Expected<Config, std::string> read_config_yaml(const std::string& text) {
  YAML::Node root;
  try {
    auto documents = YAML::LoadAll(text);
    if (documents.size() > 1) {
      return unexpected(fmt::format("the configuration must be a single YAML document, found a second one{}",
                                    yaml_position(documents[1].Mark())));
    }
    // An empty document (or a file of comments) is an empty mapping.
    if (!documents.empty()) root = documents.front();
    check_duplicate_keys(root);
  } catch (const YamlReadError& e) {
    return unexpected(std::string(e.what()));
  } catch (const YAML::Exception& e) {
    return unexpected(syntax_message(e));
  }

  try {
    return map_config(YamlValue(root, "", /*expand_merges=*/false));
  } catch (const YamlReadError&) {
    // Retried below with merge keys expanded.
  } catch (const YAML::Exception&) {
  }
  try {
    return map_config(YamlValue(root, "", /*expand_merges=*/true));
  } catch (const YamlReadError& e) {
    return unexpected(std::string(e.what()));
  } catch (const YAML::Exception& e) {
    return unexpected(syntax_message(e));
  }
}

}  // namespace quorvel
