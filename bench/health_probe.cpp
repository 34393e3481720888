// The benchmark's own short-lived client: one GET /health through
// client::Client on the socket named by its argument, as a hook or a
// command makes its one call. Exit status 0 when the daemon answered 2xx.
#include "base/context.h"
#include "client/client.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto c = pellora::client::Client::New(argv[1], std::chrono::seconds(2));
  std::string body;
  auto st = c.Do(pellora::base::Context::Background(), "GET", "/health", "", &body);
  return st ? 0 : 1;
}
