// The relay road of the pusher: registers device tokens with the push relay
// and hands it each push. Thread-safe: `mu_` guards only the set of tokens
// registered by this process, and no request is made while it is held.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "push/relay.h"

namespace pellora::base {
class Context;
}
namespace pellora::net {
class Client;
struct Response;
}  // namespace pellora::net

namespace pellora::push {

// One push as the pusher built it, for either road.
struct pushRequest {
  std::string token;
  std::string payload;
  std::string topic;
  std::string pushType;
  std::string priority;
  base::Time expiration;  // zero: none
};

// What APNs (or the relay for it) answered: the status and its reason.
struct apnsAnswer {
  int status = 0;
  std::string reason;
};

// "%w (status %d): %s" around "push relay refused", with the relay's
// `error` member or the status text.
base::Error relayRefusal(const net::Response& resp);

class relayTransport {
 public:
  explicit relayTransport(RelayCredential cred) : cred_(std::move(cred)) {}

  base::Result<apnsAnswer> deliver(const base::Context& ctx, const net::Client& client, const std::string& env,
                                   const pushRequest& req);
  void forget(const base::Context& ctx, const net::Client& client, const std::string& token);

 private:
  // The answer of one /v1/push: nullopt when the relay does not know the token.
  base::Result<std::optional<apnsAnswer>> push(const base::Context& ctx, const net::Client& client,
                                               const std::string& env, const pushRequest& req);
  base::Status registerToken(const base::Context& ctx, const net::Client& client, const std::string& token);
  base::Result<net::Response> request(const base::Context& ctx, const net::Client& client, const std::string& method,
                                      const std::string& path, const std::string& body);
  bool registered(const std::string& token);
  void setRegistered(const std::string& token, bool on);

  const RelayCredential cred_;
  std::mutex mu_;
  std::map<std::string, bool> registered_;
};

}  // namespace pellora::push
