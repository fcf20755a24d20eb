#pragma once
// Writing log bytes to a descriptor. Internal to src/log.

#include <string_view>

namespace quorvel::log {

// Writes all of `data`, retrying interrupted and partial writes. A failing
// output (closed pipe, full disk) loses the rest: there is nowhere better to
// report it than the log itself.
void write_fully(int fd, std::string_view data);

}  // namespace quorvel::log
