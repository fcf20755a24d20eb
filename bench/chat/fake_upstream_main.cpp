// A fast fake OpenAI-compatible upstream for the load scripts: answers every
// request with one fixed ~600-byte chat completion, keeps connections alive,
// records nothing. Prints "port=<n>" once listening and runs until SIGINT or
// SIGTERM. Usage: chat_fake_upstream [threads]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fake_upstream.h"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quorvel::test::FakeUpstream::Options options;
  options.threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1;
  options.record = false;
  quorvel::test::FakeUpstream upstream(options);

  std::string content(330, 'x');
  upstream.respond_with(quorvel::test::FakeResponse::json(
      200, quorvel::test::FakeUpstream::chat_completion_body(content)));

  std::printf("port=%u\n", static_cast<unsigned>(upstream.port()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
