#include "server/app_state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel {

namespace {

// The state cannot exist without its pipeline and cloning has no error path:
// a diagnostic naming the failure, status 101. Other threads may be running,
// so no destructors run.
[[noreturn]] void clone_failed(const std::string& detail) {
  std::fprintf(stderr, "quorvel: fatal error: Failed to clone pipeline: %s\n", detail.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

AppState AppState::clone() const {
  if (io == nullptr) clone_failed("no io_context to build it on");
  auto pipeline_built = Pipeline::create(*io, config);
  if (!pipeline_built) clone_failed(pipeline_built.error().display());
  return AppState{config,           std::move(pipeline_built).value(), client, requests_processed, stats,
                  trace_sink,       io};
}

}  // namespace quorvel
