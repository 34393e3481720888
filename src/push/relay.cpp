#include "push/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

namespace pellora::push {
namespace {

using namespace std::chrono_literals;

constexpr auto kRelayTimeout = 15s;
constexpr std::size_t kMaxAnswer = 64 << 10;

struct EnrollRequest {
  std::string invite;
};
void to_json(json::Value& j, const EnrollRequest& v) {
  json::Writer w(j);
  w.Always("invite", v.invite);
}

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
    if (data.error().Is(base::ErrorKind::kNotFound)) return RelayCredential{};
    return base::Fail(data.error());
  }
  auto cred = json::Decode<RelayCredential>(*data);
  if (!cred) return base::Fail(base::Errorf("parsing %s: %w", path, cred.error()));
  return *cred;
}

base::Status CheckWritable(const std::string& path) {
  std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  auto tmp = base::CreateTemp(dir, "relay-*.json");
  if (!tmp) return base::Fail(tmp.error());
  ::close(tmp->fd);
  (void)base::Remove(tmp->path);
  if (auto info = base::Stat(path); info && info->is_dir) return base::Fail(base::PathError("open", path, EISDIR));
  return {};
}

base::Status SaveRelayCredential(const std::string& path, const RelayCredential& cred) {
  auto text = json::Encode(cred, json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  *text += "\n";
  std::string dir = base::Dir(path);
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  auto tmp = base::CreateTemp(dir, "relay-*.json");
  if (!tmp) return base::Fail(tmp.error());
  auto fail = [&](base::Error e) {
    ::close(tmp->fd);
    (void)base::Remove(tmp->path);
    return base::Fail(std::move(e));
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(tmp->fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(base::PathError("write", tmp->path, errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(tmp->fd, 0600) != 0) return fail(base::PathError("chmod", tmp->path, errno));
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

base::Status CheckRelayURL(std::string_view url) {
  auto [scheme, rest, found] = base::Cut(url, "://");
  if (!found || scheme.empty() || rest.empty())
    return base::Fail(base::Sprintf("relay URL %q: not an http or https address", url));
  std::string lower = base::ToLower(scheme);
  if (lower == "https") return {};
  if (lower != "http") return base::Fail(base::Sprintf("relay URL %q: not an http or https address", url));
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  host = base::ToLower(host);
  in_addr v4{};
  in6_addr v6{};
  bool loopback = host == "localhost" ||
                  (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) ||
                  (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (loopback) return {};
  return base::Fail(base::Sprintf(
      "relay URL %q: the push relay is reached over https only, so the credential never travels in the clear "
      "(http is allowed for this computer alone)",
      url));
}

base::Result<RelayCredential> Enroll(const base::Context& ctx, std::string_view base_url, std::string_view invite) {
  std::string base = base::TrimRight(base::TrimSpace(base_url), "/");
  if (base.empty()) base = std::string(kDefaultRelayURL);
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
  if (resp->status_code != 200) {
    std::string why = answer && !answer->error.empty() ? answer->error : refusal(*resp);
    return base::Fail(base::Sprintf("the push relay refused the invite: %s", why));
  }
  if (!answer || answer->credential_id.empty() || answer->secret.empty())
    return base::Fail("the push relay answered without a credential");
  RelayCredential cred;
  cred.url = base;
  cred.credential_id = answer->credential_id;
  cred.secret = answer->secret;
  cred.enrolled_at = base::Time::Now().FormatRFC3339();
  return cred;
}

base::Result<RelayStatus> CheckRelay(const base::Context& ctx, const RelayCredential& cred) {
  std::string base = base::TrimRight(cred.url, "/");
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
  if (resp->status_code != 200) return base::Fail(base::Sprintf("the push relay refused: %s", refusal(*resp)));
  auto status = json::DecodeFirst<RelayStatus>(resp->body);
  if (!status) return base::Fail(base::Errorf("reading the relay's answer: %w", status.error()));
  return *status;
}

}  // namespace pellora::push
