/*
 * Talks to the push relay in two ways: free functions obtain, check and store a credential, and
 * relayTransport uses one to deliver pushes. Enroll hands the credential back without saving it,
 * so a caller runs CheckWritable, then Enroll, then SaveRelayCredential, and an invite is not
 * spent on a credential that cannot be kept. A delivery registers the device token first if this
 * process has not done so, then pushes, and registers again if the relay no longer knows the
 * token. Failures travel back as base::Result or base::Status values.
 */
#include "push/relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "json/record.h"
#include "net/client.h"
#include "push/push.h"
#include "push/relay_internal.h"

namespace pellora::push {
namespace {

using namespace std::chrono_literals;

// Applies to Enroll and CheckRelay, which build their own client. relayTransport works with the
// client its caller passes, so this value does not reach its requests.
constexpr auto kRelayTimeout = 15s;
// 64 << 10 is 65536 bytes, passed as max_body with every request made here.
constexpr std::size_t kMaxAnswer = 64 << 10;

struct EnrollRequest {
  std::string invite;
};
void to_json(json::Value& j, const EnrollRequest& v) {
  json::Writer w(j);
  w.Always("invite", v.invite);
}

// One record for both outcomes: a success is expected to fill the first two members, a refusal the
// last.
struct EnrollAnswer {
  std::string credential_id;
  std::string secret;
  std::string error;
};
void from_json(json::Reader& r, EnrollAnswer& v) {
  r.Read("credential_id", v.credential_id);
  r.Read("secret", v.secret);
  r.Read("error", v.error);
}

struct RelayError {
  std::string error;
};
void from_json(json::Reader& r, RelayError& v) { r.Read("error", v.error); }

// The relay's error text of a refusal: its `error` member, else its body.
std::string refusal(const net::Response& resp) {
  auto e = json::DecodeFirst<RelayError>(resp.body);
  if (e && !e->error.empty()) return e->error;
  std::string body = base::TrimSpace(resp.body);
  // A body of nothing but white space leaves no text to show, so the status stands in for it.
  return body.empty() ? resp.status : body;
}

}  // namespace

void to_json(json::Value& j, const RelayCredential& v) {
  json::Writer w(j);
  w.Always("url", v.url);
  w.Always("credential_id", v.credential_id);
  w.Always("secret", v.secret);
  w.OmitEmpty("enrolled_at", v.enrolled_at);
}
void from_json(json::Reader& r, RelayCredential& v) {
  r.Read("url", v.url);
  r.Read("credential_id", v.credential_id);
  r.Read("secret", v.secret);
  r.Read("enrolled_at", v.enrolled_at);
}
void from_json(json::Reader& r, RelayStatus& v) {
  r.Read("credential_id", v.credential_id);
  r.Read("label", v.label);
  r.Read("tokens", v.tokens);
  r.Read("pushes", v.pushes);
}

base::Result<RelayCredential> LoadRelayCredential(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // Only a missing file counts as "not enrolled". Any other read error is returned, so an
    // unreadable credential is not mistaken for an absent one.
    if (data.error().Is(base::ErrorKind::kNotFound)) return RelayCredential{};
    return base::Fail(data.error());
  }
  auto cred = json::Decode<RelayCredential>(*data);
  if (!cred) return base::Fail(base::Errorf("parsing %s: %w", path, cred.error()));
  return *cred;
}

// Goes through the first steps of SaveRelayCredential for real instead of reading permission bits.
// A directory made here stays; the trial file is closed and removed.
base::Status CheckWritable(const std::string& path) {
  std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  auto tmp = base::CreateTemp(dir, "relay-*.json");
  if (!tmp) return base::Fail(tmp.error());
  ::close(tmp->fd);
  (void)base::Remove(tmp->path);
  // A file can be created beside a directory that has the credential's name, yet the final rename
  // could not replace that directory, so this case is caught separately.
  if (auto info = base::Stat(path); info && info->is_dir) return base::Fail(base::PathError("open", path, EISDIR));
  return {};
}

base::Status SaveRelayCredential(const std::string& path, const RelayCredential& cred) {
  auto text = json::Encode(cred, json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  *text += "\n";
  std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  // Created in the target's own directory, because a rename replaces a file in one step only
  // within one file system.
  auto tmp = base::CreateTemp(dir, "relay-*.json");
  if (!tmp) return base::Fail(tmp.error());
  // For failures while the descriptor is still open. The error argument is built before the lambda
  // runs, so close and Remove cannot disturb the errno it carries.
  auto fail = [&](base::Error e) {
    ::close(tmp->fd);
    (void)base::Remove(tmp->path);
    return base::Fail(std::move(e));
  };
  std::string_view rest = *text;
  // write may take only part of the data: if 120 of 200 bytes go out, the next round offers the
  // remaining 80. An interrupted call is repeated, and a result of 0 ends the loop as a failure
  // instead of spinning.
  while (!rest.empty()) {
    ssize_t n = ::write(tmp->fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(base::PathError("write", tmp->path, errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Set before the rename, so the secret does not appear under its final name with another mode.
  if (::fchmod(tmp->fd, 0600) != 0) return fail(base::PathError("chmod", tmp->path, errno));
  // A close can report a delayed write error, so it is checked before the old file is replaced.
  // The descriptor must not be closed a second time, which is why `fail` is not used, and errno is
  // kept before Remove can change it.
  if (::close(tmp->fd) != 0) {
    int e = errno;
    (void)base::Remove(tmp->path);
    return base::Fail(base::PathError("close", tmp->path, e));
  }
  if (auto st = base::Rename(tmp->path, path); !st) {
    (void)base::Remove(tmp->path);
    return st;
  }
  return {};
}

base::Status CheckRelayURL(std::string_view url) { return CheckSecureURL("relay URL", url); }

base::Result<RelayCredential> Enroll(const base::Context& ctx, std::string_view base_url, std::string_view invite) {
  std::string base = base::TrimRight(base::TrimSpace(base_url), "/");
  // Tested after trimming, so a blank argument or a lone "/" also selects the default relay.
  if (base.empty()) base = std::string(kDefaultRelayURL);
  // Must come before the request, since the invite travels in its body.
  if (auto st = CheckRelayURL(base); !st) return base::Fail(st.error());
  std::string code = base::TrimSpace(invite);
  if (code.empty()) return base::Fail("an invite code is needed to enroll with the push relay");
  auto body = json::Encode(EnrollRequest{code});
  if (!body) return base::Fail(body.error());
  net::Request req;
  req.method = "POST";
  req.url = base + "/v1/enroll";
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(*body);
  req.max_body = kMaxAnswer;
  net::ClientOptions options;
  options.timeout = kRelayTimeout;
  auto resp = net::Client(options).Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("reaching the push relay: %w", resp.error()));
  auto answer = json::DecodeFirst<EnrollAnswer>(resp->body);
  // The answer is decoded before the status is looked at, because a refusal may carry its reason
  // in the same JSON. A body of {"error":"used"} gives "the push relay refused the invite: used";
  // without that member, refusal() picks the text.
  if (resp->status_code != 200) {
    std::string why = answer && !answer->error.empty() ? answer->error : refusal(*resp);
    return base::Fail(base::Sprintf("the push relay refused the invite: %s", why));
  }
  // A 200 alone is not enough: later requests join both values into their Authorization header.
  if (!answer || answer->credential_id.empty() || answer->secret.empty())
    return base::Fail("the push relay answered without a credential");
  RelayCredential cred;
  // Stores the trimmed address actually used, the default included, so later calls need not choose
  // again.
  cred.url = base;
  cred.credential_id = answer->credential_id;
  cred.secret = answer->secret;
  cred.enrolled_at = base::Time::Now().FormatRFC3339();
  return cred;
}

base::Result<RelayStatus> CheckRelay(const base::Context& ctx, const RelayCredential& cred) {
  std::string base = base::TrimRight(cred.url, "/");
  // The credential may come from a file edited by hand, so its address is checked again before the
  // secret is put in a header.
  if (auto st = CheckRelayURL(base); !st) return base::Fail(st.error());
  net::Request req;
  req.method = "GET";
  req.url = base + "/v1/whoami";
  req.header.Set("Authorization", "Bearer " + cred.credential_id + "." + cred.secret);
  req.max_body = kMaxAnswer;
  net::ClientOptions options;
  options.timeout = kRelayTimeout;
  auto resp = net::Client(options).Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("reaching the push relay: %w", resp.error()));
  if (resp->status_code != 200) return base::Fail(relayRefusal(*resp));
  auto status = json::DecodeFirst<RelayStatus>(resp->body);
  if (!status) return base::Fail(base::Errorf("reading the relay's answer: %w", status.error()));
  return *status;
}

// Unlike refusal(), this does not fall back to the body text. Wrapping ErrRelayRefused lets
// callers tell a refusal from a relay that could not be reached.
base::Error relayRefusal(const net::Response& resp) {
  auto e = json::DecodeFirst<RelayError>(resp.body);
  std::string why = e && !e->error.empty() ? e->error : resp.status;
  return base::Errorf("%w (status %d): %s", ErrRelayRefused(), resp.status_code, why);
}

namespace {

struct tokenBody {
  std::string token;
};
void to_json(json::Value& j, const tokenBody& v) {
  json::Writer w(j);
  w.Always("token", v.token);
}

// A status of 0 means that the answer did not supply one; push() depends on this default.
struct pushAnswer {
  int apns_status = 0;
  std::string apns_reason;
};
void from_json(json::Reader& r, pushAnswer& v) {
  r.Read("apns_status", v.apns_status);
  r.Read("apns_reason", v.apns_reason);
}

}  // namespace

// The lock covers just the lookup, so the answer may be outdated once returned. deliver() copes
// because push() reports a token the relay does not know.
bool relayTransport::registered(const std::string& token) {
  std::lock_guard lock(mu_);
  return registered_.contains(token);
}

void relayTransport::setRegistered(const std::string& token, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    registered_[token] = true;
  } else {
    // registered() tests only whether the key exists, so the entry has to go; storing false would
    // still count as registered.
    registered_.erase(token);
  }
}

// Any HTTP status is a success here, and callers judge it themselves; only a failed exchange is an
// error. cred_ is const, so it is read without mu_.
base::Result<net::Response> relayTransport::request(const base::Context& ctx, const net::Client& client,
                                                    const std::string& method, const std::string& path,
                                                    const std::string& body) {
  net::Request req;
  req.method = method;
  req.url = base::TrimRight(cred_.url, "/") + path;
  req.header.Set("Authorization", "Bearer " + cred_.credential_id + "." + cred_.secret);
  if (!body.empty()) req.header.Set("Content-Type", "application/json");
  req.body = body;
  req.max_body = kMaxAnswer;
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Fail(base::Errorf("reaching the push relay: %w", resp.error()));
  return resp;
}

base::Status relayTransport::registerToken(const base::Context& ctx, const net::Client& client,
                                           const std::string& token) {
  auto body = json::Encode(tokenBody{token});
  if (!body) return base::Fail(body.error());
  auto resp = request(ctx, client, "POST", "/v1/tokens", *body);
  if (!resp) return base::Fail(resp.error());
  if (resp->status_code != 200) return base::Fail(relayRefusal(*resp));
  // Recorded only after a 200, so a failed registration is tried again by the next delivery.
  setRegistered(token, true);
  return {};
}

base::Result<std::optional<apnsAnswer>> relayTransport::push(const base::Context& ctx, const net::Client& client,
                                                             const std::string& env, const pushRequest& req) {
  // Parsed so that it is nested in the body as JSON rather than as a quoted string. A malformed
  // payload fails here, before a request is made.
  auto payload = json::Parse(req.payload);
  if (!payload) return base::Fail(payload.error());
  json::Value body = json::Value::object();
  body["token"] = req.token;
  body["environment"] = env;
  body["push_type"] = req.pushType;
  // The relay gets a number: "5" becomes 5, and anything else, an empty string included, becomes
  // 10.
  body["priority"] = req.priority == "5" ? 5 : 10;
  body["expiration"] = req.expiration.IsZero() ? std::int64_t{0} : req.expiration.Unix();
  body["payload"] = std::move(*payload);
  auto text = json::Encode(body);
  if (!text) return base::Fail(text.error());
  auto resp = request(ctx, client, "POST", "/v1/push", *text);
  if (!resp) return base::Fail(resp.error());
  // A 200 means the relay passed on an APNs answer, not that APNs accepted the push: apns_status
  // 410 comes back as a successful Result holding 410, for the caller to judge.
  if (resp->status_code == 200) {
    auto a = json::DecodeFirst<pushAnswer>(resp->body);
    if (!a || a->apns_status == 0) return base::Fail(base::Errorf("%w: unreadable answer", ErrRelayRefused()));
    return std::optional<apnsAnswer>(apnsAnswer{a->apns_status, a->apns_reason});
  }
  if (resp->status_code == 403) {
    auto e = json::DecodeFirst<RelayError>(resp->body);
    std::string why = e ? e->error : "";
    // Only this reason yields the empty optional that makes deliver() register again. Other 403
    // answers are errors, since registering would not be known to help.
    if (why == "token_not_registered") return std::optional<apnsAnswer>();
    return base::Fail(base::Errorf("%w (status 403): %s", ErrRelayRefused(), why));
  }
  return base::Fail(relayRefusal(*resp));
}

// Makes at most two registrations and two pushes. A token known here but lost by the relay goes
// push, register, push; a new one normally goes register, push.
base::Result<apnsAnswer> relayTransport::deliver(const base::Context& ctx, const net::Client& client,
                                                 const std::string& env, const pushRequest& req) {
  if (!registered(req.token)) {
    if (auto st = registerToken(ctx, client, req.token); !st) return base::Fail(st.error());
  }
  auto first = push(ctx, client, env, req);
  if (!first) return base::Fail(first.error());
  // The outer Result is already known to hold a value; this tests the optional inside it, and the
  // double star reaches the answer.
  if (*first) return **first;
  // The relay has forgotten the token: register it once more and try again.
  setRegistered(req.token, false);
  if (auto st = registerToken(ctx, client, req.token); !st) return base::Fail(st.error());
  auto again = push(ctx, client, env, req);
  if (!again) return base::Fail(again.error());
  if (*again) return **again;
  // A second "not registered" straight after a successful registration ends as an error, so the
  // two sides cannot loop.
  return base::Fail(base::Errorf("%w: token not registered", ErrRelayRefused()));
}

// The local entry goes first, so the next delivery registers again even if this request fails. The
// relay's answer is ignored and the caller learns of no failure.
void relayTransport::forget(const base::Context& ctx, const net::Client& client, const std::string& token) {
  setRegistered(token, false);
  auto body = json::Encode(tokenBody{token});
  if (body) (void)request(ctx, client, "POST", "/v1/tokens/forget", *body);
}

}  // namespace pellora::push
