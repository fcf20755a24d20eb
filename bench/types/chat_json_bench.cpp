// Throughput of reading and writing chat request bodies of about 1 KB, 200 KB
// (a long coding conversation) and 2 MB. Bytes per second count the body size.
//
//   cmake --build build/release --target bench_types && build/release/bench/types/bench_types

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "types/chat_json.h"
#include "types/json_string.h"

namespace {

// What a coding conversation carries: prose, and source code with its line
// breaks, indentation, quotes, backslashes and some non-ASCII text.
constexpr std::string_view kProse =
    "I looked at the handler you sent. The request body is parsed twice: once to validate it and once "
    "to build the response, and the second parse ignores the encoding that the first one detected. "
    "That explains the garbled names you saw for customers from Zürich and São Paulo. The fix below "
    "parses once, keeps the decoded object, and returns early when the payload is not an object. ";

constexpr std::string_view kCode = R"(def handle(request):
    """Parse the "body" and return a response."""
    try:
        data = json.loads(request.body.decode(request.encoding or "utf-8"))
    except ValueError as error:
        log.warning("bad body from %s: %s", request.remote_addr, error)
        return Response(status=400, body={"error": "invalid JSON"})
    if not isinstance(data, dict):
        return Response(status=422, body={"error": "expected an object"})
    path = data.get("path", "C:\\tmp\\out.txt")
    rows = [row for row in data.get("rows", []) if row.get("active")]
    for row in rows:
        row["name"] = row["name"].strip()  # naïve café ✓
    return Response(status=200, body={"rows": rows, "path": path})
)";

// `text` as the inside of a JSON string literal.
std::string escaped(std::string_view text) {
  std::string literal;
  quorvel::append_json_string(literal, text);
  return literal.substr(1, literal.size() - 2);
}

// A conversation of at least `target` bytes: user questions with code, answers
// in prose with code (some as content parts), tool calls with file contents as
// results, one tool, and keys the gateway only passes through.
std::string make_body(std::size_t target, std::string_view source = kCode) {
  const std::string code = escaped(source);
  const std::string prose = escaped(kProse);
  std::string messages = R"({"role":"system","content":"You are a helpful coding assistant."})";
  for (int i = 1; messages.size() + 400 < target; ++i) {
    const std::string n = std::to_string(i);
    if (i % 5 == 0) {
      messages += R"(,{"role":"assistant","content":"Let me look.","tool_calls":[{"id":"call_)" + n +
                  R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\": \"src/x)" +
                  n + R"(.py\"}"}}]})";
      messages += R"(,{"role":"tool","tool_call_id":"call_)" + n + R"(","content":")" + code + code + "\"}";
    } else if (i % 2 == 1) {
      messages += R"(,{"role":"user","content":"Why does this fail for some customers?\n```python\n)" + code +
                  "```\"}";
    } else {
      messages += R"(,{"role":"assistant","content":[{"type":"text","text":")" + prose + prose +
                  R"(\n```python\n)" + code + R"(```"}],"reasoning_content":"checked the encoding path"})";
    }
  }
  return R"({"model":"gpt-4o","messages":[)" + messages +
         R"(],"temperature":0.7,"max_tokens":4096,"stream":true,"tools":[{"type":"function","function":)"
         R"({"name":"read_file","description":"Read a file","parameters":{"type":"object","properties":)"
         R"({"path":{"type":"string"}},"required":["path"]}}}],"user":"u1"})";
}

const std::string& body(std::size_t target) {
  static const std::string small = make_body(1000);
  static const std::string medium = make_body(200'000);
  static const std::string large = make_body(2'000'000);
  return target <= 1000 ? small : target <= 200'000 ? medium : large;
}

// Only code, with an escape every ten bytes or so: the slow end for strings.
constexpr std::string_view kDenseCode =
    "if not data.get('ok'):\n\t\treturn {\"error\": \"bad \\\\ path C:\\\\tmp\"}\n";

const std::string& dense_body() {
  static const std::string dense = make_body(200'000, kDenseCode);
  return dense;
}

void check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("the body was not read");
}

void BM_Read(benchmark::State& state) {
  const std::string& json = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto request = quorvel::read_chat_request(json);
    check(request.has_value(), state);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.counters["body_bytes"] = static_cast<double>(json.size());
}

void BM_Write(benchmark::State& state) {
  const std::string& json = body(static_cast<std::size_t>(state.range(0)));
  auto request = quorvel::read_chat_request(json);
  check(request.has_value(), state);
  if (!request.has_value()) return;
  for (auto _ : state) {
    std::string out = quorvel::write_chat_request(*request);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

// What every forwarded request costs: read the client's body, write the upstream's.
void read_then_write(benchmark::State& state, const std::string& json) {
  for (auto _ : state) {
    auto request = quorvel::read_chat_request(json);
    check(request.has_value(), state);
    if (!request.has_value()) break;
    std::string out = quorvel::write_chat_request(*request);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_ReadWrite(benchmark::State& state) {
  read_then_write(state, body(static_cast<std::size_t>(state.range(0))));
}

void BM_ReadWriteEscapeHeavy(benchmark::State& state) {
  read_then_write(state, dense_body());
}

// For comparison: a generic DOM parse and dump of the same body.
void BM_NlohmannParseDump(benchmark::State& state) {
  const std::string& json = body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto tree = nlohmann::json::parse(json);
    std::string out = tree.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(200'000)->Arg(2'000'000);
}

BENCHMARK(BM_Read)->Apply(sizes);
BENCHMARK(BM_Write)->Apply(sizes);
BENCHMARK(BM_ReadWrite)->Apply(sizes);
BENCHMARK(BM_ReadWriteEscapeHeavy);
BENCHMARK(BM_NlohmannParseDump)->Apply(sizes);

}  // namespace
