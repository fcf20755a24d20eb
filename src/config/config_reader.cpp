/*
 * Turns YAML text into a Config. It loads every document, rejects a second one, rejects duplicate
 * keys, and then maps the tree onto the records through a key table per record. read_as picks a
 * conversion from the target type at compile time, recursing into lists and into read_record for
 * nested records. Mapping runs first without merge-key expansion and, if that throws, once more
 * with expansion; only the second attempt's error is returned. yaml-cpp messages keep their
 * position but lose any characters quoted from the document.
 */
#include "config/config_reader.h"

#include <fmt/format.h>

#include <yaml-cpp/depthguard.h>

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/yaml_value.h"

namespace quorvel {
namespace {

// The YAML reader's message with its position.
std::string syntax_message(const YAML::Exception& e) {
  // yaml-cpp reports its nesting limit as "bad file", at a position that
  // is not where the nesting went too deep.
  if (dynamic_cast<const YAML::DeepRecursion*>(&e) != nullptr) return "the document is nested too deeply";
  // Two messages end in the offending characters, which may come from a
  // quoted credential: only their fixed part is kept.
  std::string message = e.msg;
  for (std::string_view prefix : {std::string_view(YAML::ErrorMsg::INVALID_ESCAPE),
                                  std::string_view(YAML::ErrorMsg::INVALID_UNICODE)}) {
    if (message.starts_with(prefix)) {
      // Cut to the constant's length, then trailing spaces and colons are trimmed, so only the
      // fixed sentence remains.
      message.resize(prefix.size());
      while (!message.empty() && (message.back() == ' ' || message.back() == ':')) message.pop_back();
    }
  }
  // The position comes from the exception's mark, so it survives even when the message was cut.
  return message + yaml_position(e.mark);
}

// Each record is read through a table of its keys. A record that is present
// starts from its key defaults (a default-constructed value); absent records
// keep what the enclosing record holds (for Config, the section defaults).
template <typename Record, typename T>
struct Field {
  // Compared exactly with each mapping key.
  std::string_view key;
  // Written through `out.*member`, so one table can fill any member type of the record.
  T Record::*member;
  // Checked only after all entries are read.
  bool required;
};

// An optional key: when it is absent the member keeps whatever the record already held.
template <typename Record, typename T>
Field<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member, false};
}

// A key without a default: its absence is an error.
template <typename Record, typename T>
Field<Record, T> required(std::string_view key, T Record::*member) {
  return {key, member, true};
}

// Tells a list type apart from a nested record in read_as, since neither matches the scalar
// branches.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// Declared ahead because read_as calls read_record for nested records, and records nest within
// lists and within Config.
void read_record(const YamlValue& value, Config& out);
void read_record(const YamlValue& value, ServerConfig& out);
void read_record(const YamlValue& value, LlmConfig& out);
void read_record(const YamlValue& value, RoutingConfig& out);
void read_record(const YamlValue& value, TextCompressionConfig& out);
void read_record(const YamlValue& value, ImagePipelineConfig& out);
void read_record(const YamlValue& value, ToolExecutionConfig& out);
void read_record(const YamlValue& value, CacheConfig& out);
void read_record(const YamlValue& value, LoggingConfig& out);
void read_record(const YamlValue& value, UpstreamConfig& out);
void read_record(const YamlValue& value, ApiKeyProfile& out);

// Branch order matters: std::is_unsigned_v<bool> is true, so bool must be tested before the
// unsigned branch. For example, jpeg_quality reaches unsigned_integer<std::uint8_t>.
template <typename T>
T read_as(const YamlValue& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.text();
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value.optional_text();
  } else if constexpr (std::is_same_v<T, bool>) {
    return value.boolean();
  } else if constexpr (std::is_same_v<T, float>) {
    return value.float32();
  } else if constexpr (std::is_unsigned_v<T>) {
    return value.unsigned_integer<T>();
  } else if constexpr (IsVector<T>::value) {
    T list;
    for (const auto& item : value.items()) list.push_back(read_as<typename T::value_type>(item));
    return list;
  } else {
    // Default-constructed, so a present record starts from its key defaults. For example, a
    // tool_execution section without require_confirmation_for ends with an empty list, not
    // Config's ["rm"].
    T record;
    read_record(value, record);
    return record;
  }
}

// Reads the known keys in document order (the first bad value is the one
// reported), ignores the others, then reports the first required key that is
// missing, in declared order.
template <typename Record, typename... T>
void read_fields(const YamlValue& value, Record& out, const Field<Record, T>&... fields) {
  // seen[i] belongs to the i-th field argument, because index restarts at 0 for each entry and
  // advances once per field in pack order.
  std::array<bool, sizeof...(T)> seen{};
  for (const auto& entry : value.entries()) {
    std::size_t index = 0;
    const auto read_if_named = [&](const auto& f) {
      // A key matching no field is skipped without error.
      if (entry.key == f.key) {
        out.*f.member = read_as<std::remove_reference_t<decltype(out.*f.member)>>(entry.value);
        seen[index] = true;
      }
      ++index;
    };
    (read_if_named(fields), ...);
  }
  std::size_t index = 0;
  const auto require_present = [&](const auto& f) {
    // Runs after every entry is read, so a wrong value in a record is reported before a missing
    // key in it.
    if (f.required && !seen[index]) value.fail(fmt::format("missing field `{}`", f.key));
    ++index;
  };
  (require_present(fields), ...);
}

// Every section is optional; absent ones keep Config's member initialisers, so tool_execution
// stays section_default() unless the section is given.
void read_record(const YamlValue& value, Config& out) {
  using C = Config;
  read_fields(value, out, field("server", &C::server), field("llm", &C::llm), field("routing", &C::routing),
              field("text_compression", &C::text_compression), field("image_pipeline", &C::image_pipeline),
              field("tool_execution", &C::tool_execution), field("cache", &C::cache),
              field("logging", &C::logging), field("upstreams", &C::upstreams),
              field("api_key_profiles", &C::api_key_profiles));
}

void read_record(const YamlValue& value, ServerConfig& out) {
  using S = ServerConfig;
  read_fields(value, out, field("bind", &S::bind), field("upstream_url", &S::upstream_url),
              field("upstream_timeout_secs", &S::upstream_timeout_secs),
              field("sanitize_tools", &S::sanitize_tools));
}

void read_record(const YamlValue& value, LlmConfig& out) {
  using L = LlmConfig;
  read_fields(value, out, field("endpoint", &L::endpoint), field("model", &L::model),
              field("max_context", &L::max_context), field("temperature", &L::temperature),
              field("top_p", &L::top_p), field("top_k", &L::top_k),
              field("repeat_penalty", &L::repeat_penalty), field("timeout_secs", &L::timeout_secs));
}

void read_record(const YamlValue& value, RoutingConfig& out) {
  using R = RoutingConfig;
  read_fields(value, out, field("local_only_intents", &R::local_only_intents),
              field("remote_only_intents", &R::remote_only_intents),
              field("fast_local_intents", &R::fast_local_intents),
              field("confidence_threshold", &R::confidence_threshold),
              field("uncertain_fallback_to_remote", &R::uncertain_fallback_to_remote));
}

void read_record(const YamlValue& value, TextCompressionConfig& out) {
  using T = TextCompressionConfig;
  read_fields(value, out, field("max_files_in_listing", &T::max_files_in_listing),
              field("max_lines_per_file", &T::max_lines_per_file),
              field("max_diff_hunks", &T::max_diff_hunks),
              field("include_file_sizes", &T::include_file_sizes),
              field("include_timestamps", &T::include_timestamps));
}

void read_record(const YamlValue& value, ImagePipelineConfig& out) {
  using I = ImagePipelineConfig;
  read_fields(
      value, out, field("enabled", &I::enabled), field("max_dimension", &I::max_dimension),
      field("jpeg_quality", &I::jpeg_quality), field("strip_metadata", &I::strip_metadata),
      field("ocr_engine", &I::ocr_engine), field("ocr_fallback_threshold", &I::ocr_fallback_threshold),
      field("vision_caption_max_tokens", &I::vision_caption_max_tokens),
      field("drop_decorative", &I::drop_decorative), field("allowed_extensions", &I::allowed_extensions),
      field("ignored_directories", &I::ignored_directories));
}

void read_record(const YamlValue& value, ToolExecutionConfig& out) {
  using T = ToolExecutionConfig;
  read_fields(value, out, field("enabled", &T::enabled), field("allowed_commands", &T::allowed_commands),
              field("command_timeout_sec", &T::command_timeout_sec),
              field("max_output_bytes", &T::max_output_bytes),
              field("require_confirmation_for", &T::require_confirmation_for));
}

void read_record(const YamlValue& value, CacheConfig& out) {
  using C = CacheConfig;
  read_fields(value, out, field("enabled", &C::enabled), field("ttl_minutes", &C::ttl_minutes),
              field("similarity_threshold", &C::similarity_threshold),
              field("image_hash_cache", &C::image_hash_cache), field("cache_dir", &C::cache_dir));
}

void read_record(const YamlValue& value, LoggingConfig& out) {
  using L = LoggingConfig;
  read_fields(value, out, field("level", &L::level), field("format", &L::format), field("file", &L::file),
              field("include_request_id", &L::include_request_id));
}

// An entry missing both name and url reports name, because required keys are checked in declared
// order.
void read_record(const YamlValue& value, UpstreamConfig& out) {
  using U = UpstreamConfig;
  read_fields(value, out, required("name", &U::name), required("url", &U::url), field("api_key", &U::api_key),
              field("user_agent", &U::user_agent), field("models", &U::models));
}

// chain is required even though it is a list, so an empty `chain: []` passes here while an absent
// one fails.
void read_record(const YamlValue& value, ApiKeyProfile& out) {
  using P = ApiKeyProfile;
  read_fields(value, out, required("name", &P::name), required("key", &P::key), required("chain", &P::chain),
              field("skip_intent_classification", &P::skip_intent_classification));
}

// Starts from a default Config, which holds the section defaults.
Config map_config(const YamlValue& root) {
  Config config;
  read_record(root, config);
  return config;
}

}  // namespace

Expected<Config, std::string> read_config_yaml(const std::string& text) {
  YAML::Node root;
  try {
    // Loading every document lets a second one be rejected with the position of its start.
    auto documents = YAML::LoadAll(text);
    if (documents.size() > 1) {
      return unexpected(fmt::format("the configuration must be a single YAML document, found a second one{}",
                                    yaml_position(documents[1].Mark())));
    }
    // An empty document (or a file of comments) is an empty mapping.
    if (!documents.empty()) root = documents.front();
    // Needed before mapping because read_fields would let a repeated key silently overwrite the
    // earlier value.
    check_duplicate_keys(root);
  } catch (const YamlReadError& e) {
    // These texts are already formed and pass through unchanged; other yaml-cpp errors go through
    // syntax_message.
    return unexpected(std::string(e.what()));
  } catch (const YAML::Exception& e) {
    return unexpected(syntax_message(e));
  }

  try {
    // First pass without merge expansion; a tree that maps cleanly is returned at once.
    return map_config(YamlValue(root, "", /*expand_merges=*/false));
  } catch (const YamlReadError&) {
    // Retried below with merge keys expanded; only that error is reported.
  } catch (const YAML::Exception&) {
    // Likewise.
  }
  // Second pass with merge keys expanded. If it also fails, its error is the one reported; if it
  // succeeds, the expanded mapping is the result.
  try {
    return map_config(YamlValue(root, "", /*expand_merges=*/true));
  } catch (const YamlReadError& e) {
    return unexpected(std::string(e.what()));
  } catch (const YAML::Exception& e) {
    return unexpected(syntax_message(e));
  }
}

}  // namespace quorvel
