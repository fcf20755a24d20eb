/*
 * Wraps one zlib inflate stream per response body. for_coding trims the content-encoding value,
 * picks the window bits and initialises the stream. decode is then called once per received chunk
 * and returns whatever output that chunk yields. Once the coded stream ends, complete_ is set. Any
 * later bytes, or any inflate error, set failed_, and from then on every call returns nothing.
 */
#include "client/body_decoder.h"

#include <zlib.h>

#include <limits>

#include "http/header_value.h"

namespace quorvel::client {
namespace {

// Output grows by this much per inflate round; a chunk that inflates to more takes further rounds
// of the loop.
constexpr std::size_t kOutputStep = 16 * 1024;

}  // namespace

// Value-initialised, so zalloc, zfree and opaque are null and zlib uses its default allocator.
struct BodyDecoder::Stream {
  z_stream z{};
};

BodyDecoder::BodyDecoder() : stream_(std::make_unique<Stream>()) {}

BodyDecoder::~BodyDecoder() { inflateEnd(&stream_->z); }

std::unique_ptr<BodyDecoder> BodyDecoder::for_coding(std::string_view coding) {
  while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  // 15 window bits; +16 reads a gzip wrapper, +32 either wrapper (deflate is
  // zlib-wrapped on the wire, and some peers send gzip under that name).
  int window_bits = 0;
  if (http::equals_ignoring_case(coding, "gzip") || http::equals_ignoring_case(coding, "x-gzip")) {
    window_bits = 15 + 16;
  } else if (http::equals_ignoring_case(coding, "deflate")) {
    window_bits = 15 + 32;
  } else {
    // Identity and unknown codings get no decoder; coding_of marks such a body unsupported.
    return nullptr;
  }
  std::unique_ptr<BodyDecoder> decoder(new BodyDecoder());
  if (inflateInit2(&decoder->stream_->z, window_bits) != Z_OK) return nullptr;
  return decoder;
}

std::optional<std::string> BodyDecoder::decode(std::string_view input) {
  if (failed_) return std::nullopt;
  std::string output;
  if (complete_) {
    // Bytes after the end of the coded stream are not part of the body.
    if (input.empty()) return output;
    failed_ = true;
    return std::nullopt;
  }
  z_stream& z = stream_->z;
  // The loop also runs once more when the last round filled its step exactly, because inflate may
  // still hold output. For example, 20 KiB of output takes one round of 16 KiB (avail_out 0), then
  // one of 4 KiB.
  while (!input.empty() || z.avail_out == 0) {
    // Inputs larger than uInt can count go in over several rounds.
    const auto step = static_cast<uInt>(std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = step;
    const std::size_t used = output.size();
    output.resize(used + kOutputStep);
    z.next_out = reinterpret_cast<Bytef*>(output.data() + used);
    z.avail_out = static_cast<uInt>(kOutputStep);
    const int result = inflate(&z, Z_NO_FLUSH);
    // Shrinks the output to the bytes inflate actually wrote.
    output.resize(used + (kOutputStep - z.avail_out));
    input.remove_prefix(step - z.avail_in);
    if (result == Z_STREAM_END) {
      complete_ = true;
      // Bytes after the end of the stream in the same chunk are treated as invalid, not dropped.
      if (!input.empty()) {
        failed_ = true;
        return std::nullopt;
      }
      break;
    }
    // No progress was possible with no input left, so the output so far is returned and the stream
    // waits for the next chunk.
    if (result == Z_BUF_ERROR && input.empty()) break;  // needs more input
    if (result != Z_OK) {
      failed_ = true;
      return std::nullopt;
    }
  }
  return output;
}

}  // namespace quorvel::client
