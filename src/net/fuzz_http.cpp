// Fuzz target of the HTTP request reader: the bytes as what a client sends
// on one connection to the package's server, with routes and body limits
// like the daemon's (a 4 MiB body limit on the hook routes, a wildcard
// route, the server's default).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/fuzz_testing.h"
#include "net/fuzz_net.h"

namespace pellora::net::fuzz_http {

const fuzznet::Served& served() {
  static fuzznet::Served s([] {
    auto router = std::make_shared<Router>();
    auto answer = [](ResponseWriter& w, ServerRequest& r) {
      w.Headers().Set("Content-Type", "application/json");
      (void)r.Query("since");
      (void)r.PathValue("name");
      w.WriteHeader(200);
      w.Write("{\"ok\":true,\"path\":\"" + r.path.substr(0, 64) + "\"}");
    };
    (void)router->Handle("POST /hook/stop", answer, {.body_limit = 4 << 20});
    (void)router->Handle("GET /uploads/{name}", answer);
    (void)router->Handle("GET /status", answer);
    (void)router->Handle("POST /pair", answer, {.body_limit = 4096});
    return router;
  }(), {.body_limit = 1 << 20});
  return s;
}

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  (void)served().Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

PELLORA_FUZZ_TARGET(
    {.name = "net_http",
     .one = fuzzOne,
     .package = "src/net",
     .samples = {"GET /status?since=3&x=%20y HTTP/1.1\r\nHost: localhost\r\nUser-Agent: f\r\n\r\n",
                 "POST /hook/stop HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
                 "{\"session\":1}",
                 "POST /hook/stop HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 "GET /uploads/a%20b.png HTTP/1.1\r\nHost: h\r\n\r\nGET /status HTTP/1.1\r\nHost: h\r\n"
                 "Connection: close\r\n\r\n",
                 "GET /status HTTP/1.0\r\n\r\n",
                 "POST /pair HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n"},
     .words = {"\r\n", "\r\n\r\n", "Content-Length: ", "Transfer-Encoding: chunked\r\n", "Host: ", "HTTP/1.1",
               "Connection: keep-alive\r\n", "%zz", "?a=b&c", " HTTP/1.0\r\n", "ffffffffffffffff\r\n"},
     .growers = {fuzzing::grow::Repeat},
     .grow_text = "GET /status?since=3 HTTP/1.1\r\nHost: localhost\r\n\r\n"});

}  // namespace pellora::net::fuzz_http
