#pragma once
// The configuration records, read once from YAML at start-up and then only read.
// Field names follow the YAML keys. Default member initialisers are the key
// defaults; Config's members are the section defaults (only
// tool_execution.require_confirmation_for differs, see section_default()).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_error.h"
#include "error/expected.h"

namespace quorvel {

std::string default_bind();
std::string default_model();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
std::string default_ocr_engine();
std::string default_llm_endpoint();
std::string default_upstream_url();
std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_ignored_directories();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1F;
  float top_p = 0.9F;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1F;
  std::uint64_t timeout_secs = 30;
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8F;
  bool uncertain_fallback_to_remote = true;
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3F;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // Key default (section present, key missing): empty.
  std::vector<std::string> require_confirmation_for;
  // Section default (whole section absent): require_confirmation_for = ["rm"].
  static ToolExecutionConfig section_default();
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92F;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;
  bool operator==(const LoggingConfig&) const = default;
};

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  bool operator==(const UpstreamConfig&) const = default;
};

struct ApiKeyProfile {
  std::string name;
  std::string key;
  std::vector<std::string> chain;
  bool skip_intent_classification = false;
  bool operator==(const ApiKeyProfile&) const = default;
};

// The upstream chosen for one chat request (owned by the caller).
struct UpstreamSelection {
  std::string url;                        // base URL; callers append "/chat/completions"
  std::optional<std::string> api_key;     // absent: forward the client's own credential
  std::optional<std::string> user_agent;  // absent: send no user-agent of our own
  bool operator==(const UpstreamSelection&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  std::vector<ApiKeyProfile> api_key_profiles;

  // Finds the file by the search order (path, config/default.yaml, the per-user
  // directory $XDG_CONFIG_HOME/quorvel or $HOME/.config/quorvel) and loads the
  // first candidate that exists; a broken candidate does not fall through to
  // the next one. Logs one INFO line (target "quorvel::config") when a
  // fallback is used. NotFound when no candidate exists.
  static Expected<Config, ConfigError> load(const std::string& path);
  // Reads, parses and validates one file. FileRead when it cannot be read as
  // UTF-8 text (missing, unreadable, a directory, invalid UTF-8).
  static Expected<Config, ConfigError> load_from_file(const std::string& path);
  // Parses and validates YAML text (what load_from_file does after reading).
  // Parse for malformed YAML, a value of the wrong type, a missing required
  // key or a key given twice; Validation for a failed rule. An empty
  // document reads as an empty mapping (all section defaults). Error texts
  // name keys and positions, never configured values.
  static Expected<Config, ConfigError> from_yaml(const std::string& text);

  // Which upstream receives a request for `model` from a client presenting
  // `client_key` (the bearer token, if any). Never fails; thread-safe (const).
  UpstreamSelection resolve_upstream(const std::string& model,
                                     const std::optional<std::string>& client_key) const;

  bool operator==(const Config&) const = default;
};

// The validation rules, in order; the first that fails is returned.
Expected<Ok, ConfigError> validate(const Config& config);

}  // namespace quorvel
