/*
 * Sends alerts, badges and Live Activity cards to APNs, either directly with a signed provider
 * token or through a relay. Send, SendBadge and SendCard build a JSON payload and hand it to post,
 * which picks the token's environment, calls deliver and tries the other environment once when the
 * answer suggests the first was wrong. deliver goes to the relay if there is one and otherwise to
 * deliverDirect, which takes its token from providerToken. The cached token, the hosts, the
 * callbacks and the clock are shared between pushes and guarded by mu_.
 */
#include "push/push.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "net/client.h"
#include "push/relay_internal.h"

namespace pellora::push {

// The two results a delivery attempt may reach APNs with.
struct APNSPusher::request : pushRequest {};
// An answer is whatever status and reason came back, refusals included; a failed Result means that
// no answer was obtained.
struct APNSPusher::answer : apnsAnswer {};

namespace {

using namespace std::chrono_literals;

// These two texts also serve as identity: chainHas recognises the errors by them, so an error made
// elsewhere with other words is not matched.
constexpr std::string_view kInvalidTokenText = "invalid or unregistered device token";
constexpr std::string_view kRelayRefusedText = "push relay refused";
constexpr std::string_view kAppleDevelopment = "https://api.sandbox.push.apple.com";
constexpr std::string_view kAppleProduction = "https://api.push.apple.com";
constexpr auto kDirectTimeout = 10s;
// APNs refuses provider tokens older than an hour, so a new one is signed ten minutes before that.
constexpr auto kTokenLife = 50min;
// A refused provider token is signed anew at most this often, so a key APNs
// will not take is not signed again for every push.
constexpr auto kResignFloor = 20min;
constexpr std::size_t kMaxErrorBody = 64 << 10;

// Only the innermost error counts, and its message must match in full. "sending: push relay
// refused" matches when it wraps the relay error as its cause, but not when it is a single error
// with that text.
bool chainHas(const base::Error& err, std::string_view text) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Cause() == nullptr && e->Message() == text) return true;
  }
  return false;
}

bool loopbackHost(std::string host) {
  host = base::ToLower(host);
  in_addr v4{};
  in6_addr v6{};
  return host == "localhost" || (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
         (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
}

struct reasonBody {
  std::string reason;
};
void from_json(json::Reader& r, reasonBody& v) { r.Read("reason", v.reason); }

// Only these answers say that the token itself is dead. Everything else keeps its status and
// reason in the text, so a 429 becomes "APNs error (status 429): " and the reason.
base::Error answerError(const apnsAnswer& a) {
  if (a.status == 410) return ErrInvalidToken();
  if (a.status == 400 && (a.reason == "BadDeviceToken" || a.reason == "DeviceTokenNotForTopic")) return ErrInvalidToken();
  return base::Error(base::Sprintf("APNs error (status %d): %s", a.status, a.reason));
}

// BadDeviceToken is also how APNs answers a good token sent to the wrong environment, so it is not
// final until the other one has answered. DeviceTokenNotForTopic is left out and ends the push at
// once.
bool otherEnvironmentWorth(const apnsAnswer& a) {
  return a.status == 400 && (a.reason == "BadDeviceToken" || a.reason == "BadEnvironmentKeyInToken");
}

// The first PEM block's bytes, or nullopt when the text holds none.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  auto begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  auto lineEnd = text.find('\n', begin);
  if (lineEnd == std::string_view::npos) return std::nullopt;
  auto header = text.substr(begin, lineEnd - begin);
  // The trim lets a header line that ends in CR LF pass.
  if (!base::TrimSpace(header).ends_with("-----")) return std::nullopt;
  auto end = text.find("-----END ", lineEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  // The search for the end began at the line break, so end is at least lineEnd + 1 and the length
  // cannot go below zero. Line breaks and blanks are dropped because the decoder gets the body as
  // one run.
  for (char c : text.substr(lineEnd + 1, end - lineEnd - 1)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto bytes = base::Base64Decode(body);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Go's %T of the key a PKCS #8 block held.
std::string keyTypeName(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "*rsa.PrivateKey";
    case EVP_PKEY_ED25519:
      return "ed25519.PrivateKey";
    case EVP_PKEY_X25519:
      return "*ecdh.PrivateKey";
    default:
      return "<nil>";
  }
}

// The private key of a PKCS #8 DER, as Go's x509.ParsePKCS8PrivateKey
// words its refusals.
base::Result<std::shared_ptr<EVP_PKEY>> parsePKCS8(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) {
    // d2i moves the pointer it is given, so the second attempt starts from a fresh one. It only
    // serves the message: a bare EC key is recognised, freed and still refused.
    const auto* q = reinterpret_cast<const unsigned char*>(der.data());
    if (EVP_PKEY* sec1 = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &q, static_cast<long>(der.size()))) {
      EVP_PKEY_free(sec1);
      return base::Fail("x509: failed to parse private key (use ParseECPrivateKey instead for this key format)");
    }
    return base::Fail("x509: failed to parse private key: not a PKCS #8 structure");
  }
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  // The key does not take over the PKCS #8 structure, so that is freed whether or not the
  // conversion worked.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return base::Fail("x509: failed to parse private key: unknown or unusable algorithm");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The JWS ES256 signature (r then s, 32 bytes each) of `input`.
base::Result<std::string> signES256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // The call without a buffer yields the largest size a signature can have; the second call sets
  // len to the bytes really used.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail("crypto/ecdsa: the key cannot sign");
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return base::Fail("crypto/ecdsa: signing failed");
  // OpenSSL gives a DER sequence of two integers of varying length, while JWS wants two fixed
  // fields, so r and s are taken out and laid side by side.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return base::Fail("crypto/ecdsa: unreadable signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out(64, '\0');
  // Shorter numbers are padded on the left: a 31 byte r gets one leading zero. A number that needs
  // more than 32 bytes, as from a larger curve, makes the call fail.
  bool ok = BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32) == 32 &&
            BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32) == 32;
  // r and s belong to sig, so it may be freed only after both are copied.
  ECDSA_SIG_free(sig);
  if (!ok) return base::Fail("crypto/ecdsa: the key is not on the P-256 curve");
  return out;
}

base::Result<std::string> marshal(const json::Value& v, const char* what) {
  auto text = json::Encode(v);
  if (!text) return base::Fail(base::Errorf("marshaling %s payload: %w", what, text.error()));
  return *text;
}

}  // namespace

base::Error ErrInvalidToken() { return base::Error(std::string(kInvalidTokenText)); }
bool IsInvalidToken(const base::Error& err) { return chainHas(err, kInvalidTokenText); }
base::Error ErrRelayRefused() { return base::Error(std::string(kRelayRefusedText)); }
bool IsRelayRefused(const base::Error& err) { return chainHas(err, kRelayRefusedText); }

// Maps both names of the test environment to one, so " Sandbox " gives "development". An empty
// result means unknown, and the callers choose their own fallback.
std::string NormalizeEnvironment(std::string_view env) {
  std::string e = base::ToLower(base::TrimSpace(env));
  if (e == "sandbox" || e == "development") return "development";
  if (e == "production") return "production";
  return "";
}

base::Status CheckSecureURL(std::string_view what, std::string_view url) {
  auto [scheme, rest, found] = base::Cut(url, "://");
  std::string lower = base::ToLower(scheme);
  if (!found || rest.empty() || (lower != "https" && lower != "http"))
    return base::Fail(base::Sprintf("%s %q: not an http or https address", what, url));
  if (lower == "https") return {};
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    // An IPv6 host holds colons itself, so it is cut at the bracket and not at a colon: "[::1]:80"
    // gives "::1".
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (loopbackHost(host)) return {};
  return base::Fail(base::Sprintf(
      "%s %q: pushes are sent over https only, so no token or secret travels in the clear "
      "(http is allowed for this computer alone)",
      what, url));
}

base::Result<std::string> CardPayload(const CardPush& card) {
  if (card.Event != "start" && card.Event != "update" && card.Event != "end")
    return base::Fail(base::Sprintf("unknown Live Activity event %q", card.Event));
  base::Time ts = card.Timestamp.IsZero() ? base::Time::Now() : card.Timestamp;
  // The built objects stand in ascending key order; the content state and
  // the attributes keep their own.
  json::Value aps = json::Value::object();
  // Only a start carries the alert and the attributes; updates and ends send the new state alone.
  if (card.Event == "start") {
    json::Value alert = json::Value::object();
    alert["body"] = card.AlertBody;
    alert["title"] = card.AlertTitle;
    aps["alert"] = std::move(alert);
    aps["attributes"] = json::ToValue(card.Attributes);
    aps["attributes-type"] = "PelloraCardAttributes";
  }
  aps["content-state"] = json::ToValue(card.State);
  // A dismissal date set on a start or an update is ignored, whereas a stale date below goes with
  // whichever event has one.
  if (card.Event == "end" && !card.DismissalDate.IsZero()) aps["dismissal-date"] = card.DismissalDate.Unix();
  aps["event"] = card.Event;
  if (!card.StaleDate.IsZero()) aps["stale-date"] = card.StaleDate.Unix();
  aps["timestamp"] = ts.Unix();
  json::Value payload = json::Value::object();
  payload["aps"] = std::move(aps);
  return marshal(payload, "Live Activity");
}

APNSPusher::APNSPusher() : now_([] { return base::Time::Now(); }) {}
// Defined here, where the type behind relay_ is complete; its unique_ptr needs that to destroy it.
APNSPusher::~APNSPusher() = default;

base::Result<std::unique_ptr<APNSPusher>> NewAPNSPusher(const std::string& keyFile, const std::string& keyID,
                                                        const std::string& teamID, const std::string& topic,
                                                        const std::string& environment) {
  // The key is read, decoded and checked before a pusher exists, so a bad key file fails at set-up
  // and not at the first push.
  auto data = base::ReadFile(keyFile);
  if (!data) return base::Fail(base::Errorf("reading APNs key %s: %w", keyFile, data.error()));
  auto der = firstPEMBlock(*data);
  if (!der) return base::Fail(base::Sprintf("decoding PEM block from %s: invalid private key", keyFile));
  auto key = parsePKCS8(*der);
  if (!key) return base::Fail(base::Errorf("parsing PKCS#8 private key: %w", key.error()));
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC)
    return base::Fail(base::Sprintf("expected ECDSA private key, got %s", keyTypeName(key->get())));
  std::unique_ptr<APNSPusher> p(new APNSPusher());
  p->keyID_ = keyID;
  p->teamID_ = teamID;
  p->topic_ = topic;
  p->environment_ = NormalizeEnvironment(environment);
  if (p->environment_.empty()) p->environment_ = "development";
  p->privateKey_ = std::move(*key);
  net::ClientOptions options;
  options.timeout = kDirectTimeout;
  // APNs takes pushes over HTTP/2 only.
  options.http2 = true;
  p->client_ = std::make_unique<net::Client>(options);
  return p;
}

void APNSPusher::SetHosts(std::string development, std::string production) {
  std::lock_guard lock(mu_);
  // Trailing slashes go because the request path is appended with its own. An empty address brings
  // back Apple's host in endpointFor.
  devURL_ = base::TrimRight(development, "/");
  prodURL_ = base::TrimRight(production, "/");
}

void APNSPusher::SetEnvironments(Lookup lookup, Learn learn) {
  std::lock_guard lock(mu_);
  lookupEnv_ = std::move(lookup);
  learnedEnv_ = std::move(learn);
}

void APNSPusher::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  now_ = std::move(clock);
}

// The callback is copied under the lock and called after it is released, so it may take locks of
// its own or call the pusher's setters. An empty result means that no environment is known for the
// token.
std::string APNSPusher::envOf(const std::string& token) {
  Lookup lookup;
  {
    std::lock_guard lock(mu_);
    lookup = lookupEnv_;
  }
  return lookup ? NormalizeEnvironment(lookup(token)) : "";
}

// Called by post only after the other environment accepted the token; the callback runs outside
// the lock, as in envOf.
void APNSPusher::learn(const std::string& token, const std::string& env) {
  Learn learned;
  {
    std::lock_guard lock(mu_);
    learned = learnedEnv_;
  }
  if (learned) learned(token, env);
}

std::string APNSPusher::endpointFor(const std::string& env) {
  std::lock_guard lock(mu_);
  if (env == "production") return prodURL_.empty() ? std::string(kAppleProduction) : prodURL_;
  return devURL_.empty() ? std::string(kAppleDevelopment) : devURL_;
}

// The lock is held through the signing, so pushes that arrive together share one token. A token
// signed at 12:00 is reused until just before 12:50, and an emptied jwtToken_ forces a new one at
// the next call.
base::Result<std::string> APNSPusher::providerToken() {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  if (!jwtToken_.empty() && now.Before(jwtExpiry_)) return jwtToken_;
  json::Value header = json::Value::object();
  header["alg"] = "ES256";
  header["kid"] = keyID_;
  json::Value claims = json::Value::object();
  claims["iss"] = teamID_;
  claims["iat"] = now.Unix();
  auto h = json::Encode(header);
  auto c = json::Encode(claims);
  if (!h || !c) return base::Fail("encoding the provider token");
  // The signature covers exactly this text, so the same string must go into the token.
  std::string input = base::Base64RawURLEncode(*h) + "." + base::Base64RawURLEncode(*c);
  auto sig = signES256(static_cast<EVP_PKEY*>(privateKey_.get()), input);
  if (!sig) return base::Fail(base::Errorf("signing token with private key: %w", sig.error()));
  jwtToken_ = input + "." + base::Base64RawURLEncode(*sig);
  jwtIssued_ = now;
  jwtExpiry_ = now.Add(kTokenLife);
  return jwtToken_;
}

// APNs refused the provider token: the next push signs a new one, unless the
// last refusal was less than kResignFloor ago.
void APNSPusher::dropProviderToken(const std::string& used) {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  // Another push may have dropped or replaced the token already. If two pushes fail with the same
  // one, the first clears it and the second finds a different value and leaves it alone.
  if (jwtToken_ != used) return;
  // Measured from the last drop, and a refusal ignored here does not move that time. After a drop
  // at 12:00, a refusal at 12:10 keeps the token and one at 12:20 drops it.
  if (!jwtDropped_.IsZero() && now.Sub(jwtDropped_) < kResignFloor) return;
  jwtDropped_ = now;
  jwtToken_.clear();
}

base::Result<APNSPusher::answer> APNSPusher::deliverDirect(const base::Context& ctx, const std::string& env,
                                                           const request& req) {
  auto jwt = providerToken();
  if (!jwt) return base::Fail(base::Errorf("generating APNs auth token: %w", jwt.error()));
  net::Request r;
  r.method = "POST";
  r.url = base::Sprintf("%s/3/device/%s", endpointFor(env), net::PathEscape(req.token));
  r.body = req.payload;
  r.max_body = kMaxErrorBody;
  r.header.Set("authorization", "bearer " + *jwt);
  r.header.Set("apns-topic", req.topic);
  r.header.Set("apns-push-type", req.pushType);
  r.header.Set("apns-priority", req.priority);
  if (!req.expiration.IsZero()) r.header.Set("apns-expiration", std::to_string(req.expiration.Unix()));
  r.header.Set("content-type", "application/json");
  auto resp = client_->Do(ctx, r);
  // Failing here means there is no status to judge, so post gives up without trying the other
  // environment.
  if (!resp) {
    if (resp.error().Is(base::ErrorKind::kInvalid))
      return base::Fail(base::Errorf("creating APNs request: %w", resp.error()));
    return base::Fail(base::Errorf("sending APNs request: %w", resp.error()));
  }
  answer a;
  a.status = resp->status_code;
  if (a.status == 200) return a;
  // A body that cannot be read leaves the reason empty, and the status alone then decides.
  if (auto body = json::DecodeFirst<reasonBody>(resp->body)) a.reason = body->reason;
  // The refused push is not sent again from here; dropping the token helps the next one.
  if (a.status == 403 && (a.reason == "InvalidProviderToken" || a.reason == "ExpiredProviderToken"))
    dropProviderToken(*jwt);
  return a;
}

base::Result<APNSPusher::answer> APNSPusher::deliver(const base::Context& ctx, const std::string& env,
                                                     const request& req) {
  // With a relay no provider token is signed, which is why a relay pusher needs no private key.
  if (!relay_) return deliverDirect(ctx, env, req);
  auto a = relay_->deliver(ctx, *client_, env, req);
  if (!a) return base::Fail(a.error());
  answer out;
  out.status = a->status;
  out.reason = a->reason;
  return out;
}

base::Status APNSPusher::post(const base::Context& ctx, const std::string& token, std::string payload,
                              const std::string& topic, const std::string& pushType, const std::string& priority,
                              base::Time expiration) {
  request req;
  req.token = token;
  req.payload = std::move(payload);
  req.topic = topic;
  req.pushType = pushType;
  req.priority = priority;
  req.expiration = expiration;
  std::string env = envOf(token);
  if (env.empty()) env = environment_;
  // Every refusal by status ends here, so the relay is told to forget a token once it is known to
  // be dead. Failures without an answer skip this, since they say nothing about the token.
  auto finish = [&](base::Error err) -> base::Status {
    if (relay_ && IsInvalidToken(err)) relay_->forget(ctx, *client_, token);
    return base::Fail(std::move(err));
  };
  auto first = deliver(ctx, env, req);
  if (!first) return base::Fail(first.error());
  if (first->status == 200) return {};
  if (!otherEnvironmentWorth(*first)) return finish(answerError(*first));
  // Example: a token sent to production gets 400 BadDeviceToken, then 200 from development, and
  // learn stores "development" for it. If both refuse, the second answer is the one reported.
  // There are never more than two deliveries.
  std::string other = env == "production" ? "development" : "production";
  auto second = deliver(ctx, other, req);
  if (!second) return base::Fail(second.error());
  if (second->status == 200) {
    learn(token, other);
    return {};
  }
  return finish(answerError(*second));
}

base::Status APNSPusher::Send(const base::Context& ctx, const std::string& token, const Alert& a) {
  json::Value alert = json::Value::object();
  alert["body"] = a.Body;
  alert["title"] = a.Title;
  json::Value aps = json::Value::object();
  json::Value payload = json::Value::object();
  // The attention id chooses between two payloads. With one, the push has no sound and defaults to
  // the passive level, and its data holds just the id and a kind, without session, project or
  // turn.
  if (a.AttentionID.empty()) {
    aps["alert"] = std::move(alert);
    aps["mutable-content"] = 1;
    aps["sound"] = "default";
    aps["thread-id"] = a.SessionID;
    payload["aps"] = std::move(aps);
    payload["colour"] = a.Colour;
    payload["item_id"] = a.ItemID;
    payload["project"] = a.Project;
    payload["session_id"] = a.SessionID;
    payload["shape_id"] = a.ShapeID;
    payload["turn_id"] = a.TurnID;
  } else {
    aps["alert"] = std::move(alert);
    aps["interruption-level"] = a.InterruptionLevel.empty() ? "passive" : a.InterruptionLevel;
    aps["thread-id"] = "pellora-attention";
    payload["aps"] = std::move(aps);
    payload["attention_id"] = a.AttentionID;
    payload["kind"] = "attention";
  }
  auto body = marshal(payload, "APNs");
  if (!body) return base::Fail(body.error());
  return post(ctx, token, std::move(*body), topic_, "alert", "10", {});
}

// Sets the number without any text or sound; 0 removes the badge. It goes at priority 5, below the
// 10 of an alert.
base::Status APNSPusher::SendBadge(const base::Context& ctx, const std::string& token, int n) {
  json::Value payload = json::Value::object();
  payload["aps"]["badge"] = n;
  auto body = marshal(payload, "APNs");
  if (!body) return base::Fail(body.error());
  return post(ctx, token, std::move(*body), topic_, "alert", "5", {});
}

base::Status APNSPusher::SendCard(const base::Context& ctx, const std::string& token, const CardPush& card) {
  // Built first, so an unknown event fails before anything is sent.
  auto body = CardPayload(card);
  if (!body) return base::Fail(body.error());
  int priority = card.Priority == 0 ? 5 : card.Priority;
  // Without an expiration of its own a card expires when it goes stale; if both are zero, the
  // direct path sends no expiration header.
  base::Time expiration = card.Expiration.IsZero() ? card.StaleDate : card.Expiration;
  return post(ctx, token, std::move(*body), topic_ + ".push-type.liveactivity", "liveactivity",
              std::to_string(priority), expiration);
}

base::Result<std::unique_ptr<APNSPusher>> NewRelayPusher(const RelayCredential& cred, const std::string& topic,
                                                         const std::string& environment) {
  if (!cred.Complete()) return base::Fail("relay credential is incomplete; run `pellora relay enroll <invite>`");
  // Checked once here, before the credential is handed to the transport.
  if (auto st = CheckSecureURL("relay URL", cred.url); !st) return base::Fail(st.error());
  std::unique_ptr<APNSPusher> p(new APNSPusher());
  p->topic_ = topic;
  p->environment_ = NormalizeEnvironment(environment);
  if (p->environment_.empty()) p->environment_ = "development";
  // Setting relay_ is what makes deliver take the relay path for every push of this pusher.
  p->relay_ = std::make_unique<relayTransport>(cred);
  net::ClientOptions options;
  options.timeout = 15s;
  p->client_ = std::make_unique<net::Client>(options);
  return p;
}

}  // namespace pellora::push
