#include "types/usage.h"

#include "types/json_syntax.h"
#include "types/json_walker.h"

namespace quorvel {
namespace {

using json::Walker;
namespace od = json::od;

// A count: a non-negative integer token that fits 64 bits, else 0. Any other
// value is still validated.
bool read_count(Walker& walker, od::value value, std::uint64_t& out) {
  out = 0;
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return walker.fail_syntax();
  if (type != od::json_type::number) return walker.any(value, nullptr);
  json::Number number;
  if (json::parse_number(value.raw_json_token(), number) != json::NumberStatus::Ok)
    return walker.fail_syntax();
  if (number.kind == json::Number::Kind::Unsigned) out = number.u;
  return true;
}

bool read_usage_object(Walker& walker, od::value value, Usage& out) {
  out = Usage{};
  od::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return walker.fail_syntax();
  if (type != od::json_type::object) return walker.any(value, nullptr);
  return walker.object(value, "", [&](std::string_view key, od::value item) {
    if (key == "prompt_tokens") return read_count(walker, item, out.prompt_tokens);
    if (key == "completion_tokens") return read_count(walker, item, out.completion_tokens);
    return walker.any(item, nullptr);
  });
}

}  // namespace

std::optional<Usage> read_usage(std::string_view json_body) {
  return json::with_parser(
      json_body, [&](od::parser& parser, simdjson::padded_string_view padded) -> std::optional<Usage> {
        Walker walker(std::string_view(padded.data(), padded.length()), Walker::Mode::Quiet);
        od::document document;
        if (parser.iterate(padded).get(document) != simdjson::SUCCESS) return std::nullopt;
        od::json_type type;
        if (document.type().get(type) != simdjson::SUCCESS) return std::nullopt;
        if (type != od::json_type::object) {
          // Arrays and scalars carry no usage; they only need to be JSON.
          if (json::find_syntax_error(json_body, kMaxJsonDepth)) return std::nullopt;
          return Usage{};
        }
        od::object object;
        if (document.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
        Usage usage;
        const bool ok = walker.fields(object, [&](std::string_view key, od::value item) {
          if (key == "usage") return read_usage_object(walker, item, usage);  // the last one counts
          return walker.any(item, nullptr);
        });
        if (!ok) return std::nullopt;
        const char* rest = nullptr;
        if (document.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
        return usage;
      });
}

}  // namespace quorvel
