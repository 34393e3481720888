// The APNs pusher: alert, badge and Live Activity pushes to one device
// token, sent straight to Apple Push Notification service with the user's
// signing key (an ES256 provider token) or handed to the push relay. The
// rest of the daemon sees it through Pusher, CardPusher and BadgePusher.
// An APNSPusher is safe for concurrent sends once it is set up (SetHosts,
// SetEnvironments); its shared state (hosts, callbacks, provider token) is
// under its own lock, which is never held across a callback or a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "protocol/pairing.h"

namespace pellora::base {
class Context;
}
namespace pellora::net {
class Client;
}

namespace pellora::push {

// One alert notification.
struct Alert {
  std::string Title;
  std::string Body;
  std::string ItemID;
  std::string SessionID;  // also groups the notifications of one session
  std::string TurnID;
  std::string Project;
  std::string Colour;
  std::string ShapeID;
  std::string AttentionID;        // set only for an attention moment
  std::string InterruptionLevel;  // of an attention notification; "" is "passive"
};

// One Live Activity push, as the card keeper hands it over.
struct CardPush {
  std::string Event;  // "start", "update" or "end"
  protocol::CardState State;
  protocol::CardAttributes Attributes;  // a start's only
  std::string AlertTitle;
  std::string AlertBody;
  base::Time Timestamp;      // zero: when the payload is built
  base::Time StaleDate;      // zero: none
  base::Time DismissalDate;  // an end's; zero: none
  int Priority = 0;          // 0 means 5
  base::Time Expiration;     // zero: the stale date
};

class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual base::Status Send(const base::Context& ctx, const std::string& token, const Alert& alert) = 0;
};
class CardPusher {
 public:
  virtual ~CardPusher() = default;
  virtual base::Status SendCard(const base::Context& ctx, const std::string& token, const CardPush& card) = 0;
};
class BadgePusher {
 public:
  virtual ~BadgePusher() = default;
  virtual base::Status SendBadge(const base::Context& ctx, const std::string& token, int n) = 0;
};

// "invalid or unregistered device token": APNs or the relay says the token
// is gone. IsInvalidToken finds it anywhere in an error's chain.
base::Error ErrInvalidToken();
bool IsInvalidToken(const base::Error& err);
// "push relay refused", which every refusal of the relay wraps.
base::Error ErrRelayRefused();
bool IsRelayRefused(const base::Error& err);

// "development" for "sandbox" or "development", "production", else "".
std::string NormalizeEnvironment(std::string_view env);

// Refuses a base URL that would carry a secret (the provider token, the
// relay's credential) or a briefing in the clear: https, or http to this
// computer only. `what` names the setting in the error.
base::Status CheckSecureURL(std::string_view what, std::string_view url);

// The Live Activity payload of a card push: {"aps": {...}}.
base::Result<std::string> CardPayload(const CardPush& card);

class relayTransport;
struct RelayCredential;

class APNSPusher final : public Pusher, public CardPusher, public BadgePusher {
 public:
  using Lookup = std::function<std::string(const std::string& token)>;
  using Learn = std::function<void(const std::string& token, const std::string& env)>;
  using Clock = std::function<base::Time()>;

  ~APNSPusher() override;

  base::Status Send(const base::Context& ctx, const std::string& token, const Alert& alert) override;
  base::Status SendBadge(const base::Context& ctx, const std::string& token, int n) override;
  base::Status SendCard(const base::Context& ctx, const std::string& token, const CardPush& card) override;

  // Base URLs in place of Apple's, trailing "/" removed; "" keeps Apple's.
  void SetHosts(std::string development, std::string production);
  void SetBaseURL(const std::string& url) { SetHosts(url, url); }
  void SetEnvironments(Lookup lookup, Learn learn);
  // The clock of the provider token's issue time and cache; for tests.
  void SetClock(Clock clock);

  const std::string& Environment() const { return environment_; }
  std::string Via() const { return relay_ ? "relay" : "direct"; }
  const std::string& Topic() const { return topic_; }

 private:
  friend base::Result<std::unique_ptr<APNSPusher>> NewAPNSPusher(const std::string&, const std::string&,
                                                                 const std::string&, const std::string&,
                                                                 const std::string&);
  friend base::Result<std::unique_ptr<APNSPusher>> NewRelayPusher(const RelayCredential&, const std::string&,
                                                                  const std::string&);
  struct request;
  struct answer;
  APNSPusher();

  base::Status post(const base::Context& ctx, const std::string& token, std::string payload, const std::string& topic,
                    const std::string& pushType, const std::string& priority, base::Time expiration);
  base::Result<answer> deliver(const base::Context& ctx, const std::string& env, const request& req);
  base::Result<answer> deliverDirect(const base::Context& ctx, const std::string& env, const request& req);
  std::string envOf(const std::string& token);
  void learn(const std::string& token, const std::string& env);
  std::string endpointFor(const std::string& env);
  base::Result<std::string> providerToken();
  void dropProviderToken(const std::string& used);

  std::string keyID_;
  std::string teamID_;
  std::string topic_;
  std::string environment_;
  std::shared_ptr<void> privateKey_;  // EVP_PKEY, freed with its own function
  std::unique_ptr<net::Client> client_;
  std::unique_ptr<relayTransport> relay_;

  std::mutex mu_;  // guards the fields below
  std::string devURL_;
  std::string prodURL_;
  Lookup lookupEnv_;
  Learn learnedEnv_;
  Clock now_;
  std::string jwtToken_;
  base::Time jwtExpiry_;
  base::Time jwtIssued_;
  base::Time jwtDropped_;  // when a refused provider token was last dropped
};

// A direct-road pusher from the APNs signing key file (PKCS #8, ECDSA).
base::Result<std::unique_ptr<APNSPusher>> NewAPNSPusher(const std::string& keyFile, const std::string& keyID,
                                                        const std::string& teamID, const std::string& topic,
                                                        const std::string& environment);
// A pusher whose every delivery goes through the push relay.
base::Result<std::unique_ptr<APNSPusher>> NewRelayPusher(const RelayCredential& cred, const std::string& topic,
                                                         const std::string& environment);

}  // namespace pellora::push
