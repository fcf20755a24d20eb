/*
 * Loops ::write until all bytes are out, retrying EINTR and short writes; an error or zero-byte
 * write abandons the rest.
 */
#include "log/fd_write.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quorvel::log {

void write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quorvel::log
