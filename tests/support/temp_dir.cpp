/*
 * Creates a scratch directory with a random name by retrying until one is free, writes files into
 * it on request, and deletes the whole tree when the object is destroyed.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <random>
#include <stdexcept>

namespace quorvel::test {

TempDir::TempDir() {
  std::random_device rd;
  // create_directory returns false when the name already exists, so a collision just draws another
  // random name; after 100 collisions construction throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("quorvel-test-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& text) const {
  auto full = path_ / relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

}  // namespace quorvel::test
