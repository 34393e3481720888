#include "net/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/format.h"
#include "net/curl_api.h"
#include "net/http_internal.h"

namespace pellora::net {
namespace {

using base::Error;
using base::ErrorKind;
using base::Quote;
using internal::CurlApi;

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

using internal::EqualFoldAscii;
using internal::IsToken;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header value may hold no control characters but the tab.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Go names the operation in an error after the method: "Get", "Post".
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = LowerASCII(op[i]);
  return op;
}


// What the callbacks collect during one transfer.
struct Transfer {
  Response response;
  std::vector<Header::Field> fields;  // of the latest answer
  std::size_t max_body = 0;
  bool headers_done = false;  // the final (non-1xx) header block has ended
  // Streaming (Client::Open): the body is kept in `response.body` only until
  // the reader takes it, without a cap; a closed stream aborts the transfer.
  bool streaming = false;
  const std::atomic<bool>* closed = nullptr;
};

// The status line: Go keeps everything after the protocol ("200 OK"); HTTP/2
// and HTTP/3 have only a code, to which Go adds the standard reason.
void ParseStatusLine(std::string_view line, Response& response) {
  auto space = line.find(' ');
  std::string_view proto = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0;
  std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
  response.status_code = code;
  if (proto.starts_with("HTTP/2") || proto.starts_with("HTTP/3")) {
    response.status = fmt::format("{} {}", code, internal::StatusText(code));
  } else {
    response.status = std::string(rest);
  }
}

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {  // a new answer: an interim 1xx one is forgotten
    t->fields.clear();
    t->headers_done = false;
    ParseStatusLine(line, t->response);
    return total;
  }
  if (t->headers_done) return total;  // trailers
  if (line.empty()) {
    if (t->response.status_code >= 200) t->headers_done = true;
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded continuation
    if (!t->fields.empty()) {
      t->fields.back().second += ' ';
      t->fields.back().second += TrimBlanks(line);
    }
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t->fields.emplace_back(TrimBlanks(line.substr(0, colon)), TrimBlanks(line.substr(colon + 1)));
  return total;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (t->streaming) {
    if (t->closed->load()) return 0;
    t->response.body.append(data, total);
    return total;
  }
  std::size_t room = t->max_body - t->response.body.size();
  if (total > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    t->response.body.append(data, room);
    t->response.truncated = true;
    return 0;
  }
  t->response.body.append(data, total);
  return total;
}

// Every socket is made close-on-exec, so child processes never inherit one.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Go's multipart writer quotes names with these two escapes.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A multipart/form-data body laid out as Go's mime/multipart writes it, and
// its content type.
base::Result<std::pair<std::string, std::string>> BuildForm(const std::vector<FormPart>& parts) {
  auto boundary = base::RandomHexToken(30);
  if (!boundary) return base::Fail(boundary.error());
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const FormPart& part = parts[i];
    if (HasLineBreak(part.name) || HasLineBreak(part.filename) || !IsFieldValue(part.content_type)) {
      return base::Fail(fmt::format("multipart: invalid header in part {}", Quote(part.name)), ErrorKind::kInvalid);
    }
    body += i == 0 ? "--" : "\r\n--";
    body += *boundary;
    body += "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(part.name) + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + EscapeQuotes(part.filename) + "\"";
    body += "\r\n";
    std::string type = part.content_type;
    if (type.empty() && !part.filename.empty()) type = "application/octet-stream";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n";
    body += part.data;
  }
  body += "\r\n--" + *boundary + "--\r\n";
  return std::pair{std::move(body), "multipart/form-data; boundary=" + *boundary};
}

std::string JoinURL(std::string_view base, std::string_view target) {
  if (target.find("://") != std::string_view::npos || base.empty()) return std::string(target);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  if (!target.empty() && target.front() != '/') url += '/';
  url += target;
  return url;
}

std::string SchemeOf(std::string_view url) {
  auto end = url.find("://");
  if (end == std::string_view::npos) return "";
  std::string scheme(url.substr(0, end));
  for (char& c : scheme) c = LowerASCII(c);
  return scheme;
}

// The address a failed connection went to, as Go prints it: "127.0.0.1:80",
// "[::1]:80".
std::string DialAddress(const CurlApi& curl, CURL* easy, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  if (curl.easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0' &&
      curl.easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
    std::string_view host(ip);
    return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                     : fmt::format("{}:{}", host, port);
  }
  std::string address;
  if (CURLU* u = curl.url()) {
    char* host = nullptr;
    char* port_text = nullptr;
    if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      address = fmt::format("{}:{}", host, port_text);
    }
    curl.free(host);
    curl.free(port_text);
    curl.url_cleanup(u);
  }
  return address;
}

// The host of `url` as libcurl reads it; empty when it cannot.
std::string HostOf(const CurlApi& curl, const std::string& url) {
  std::string host;
  if (CURLU* u = curl.url()) {
    char* part = nullptr;
    if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl.url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
      host = part;
    }
    curl.free(part);
    curl.url_cleanup(u);
  }
  return host;
}

// Loopback is never reached through a proxy, as in Go's default transport
// (the same hosts as NeverProxied); otherwise the environment's proxy
// settings hold.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = std::string(value) + "," + list;
      break;
    }
  }
  return list;
}

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* easy) const { api->easy_cleanup(easy); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};

// One multi handle driving one easy handle, so that a wait can be woken from
// another thread when the context ends.
class MultiTransfer {
 public:
  MultiTransfer(const CurlApi& curl, CURL* easy) : curl_(curl), easy_(easy), multi_(curl.multi_init()) {
    if (multi_ != nullptr && curl_.multi_add_handle(multi_, easy_) == CURLM_OK) added_ = true;
  }
  ~MultiTransfer() {
    if (added_) curl_.multi_remove_handle(multi_, easy_);
    if (multi_ != nullptr) curl_.multi_cleanup(multi_);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

  bool Ok() const { return added_; }
  // Safe from any thread while this object lives.
  void Wake() const { curl_.multi_wakeup(multi_); }

  // Runs the transfer until it ends (returning its result) or until `ctx`
  // ends (returning nullopt). With `enough`, it also returns nullopt, with
  // *paused set, as soon as `enough` holds after a step of the transfer.
  std::optional<CURLcode> Run(const base::Context& ctx, const std::function<bool()>& enough = {},
                              bool* paused = nullptr) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_.multi_perform(multi_, &running);
      if (mc != CURLM_OK) return CURLE_FAILED_INIT;
      if (running == 0) break;
      if (ctx.Done()) return std::nullopt;
      if (enough && enough()) {
        *paused = true;
        return std::nullopt;
      }
      int wait_ms = 1000;
      if (auto deadline = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::SteadyNow()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
      }
      mc = curl_.multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return CURLE_FAILED_INIT;
      if (ctx.Done()) return std::nullopt;
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    return result;
  }

 private:
  const CurlApi& curl_;
  CURL* easy_;
  CURLM* multi_;
  bool added_ = false;
};


// Why a request cannot be sent at all, checked before anything is opened:
// Go's texts for a bad method or header, and for a URL it cannot fetch.
std::optional<std::pair<std::string, ErrorKind>> RequestProblem(const std::string& method, const std::string& url,
                                                                 const Request& request) {
  auto invalid = [](std::string why) { return std::pair{std::move(why), ErrorKind::kInvalid}; };
  if (!IsToken(method)) return invalid(fmt::format("net/http: invalid method {}", Quote(method)));
  if (std::string scheme = SchemeOf(url); scheme != "http" && scheme != "https") {
    return invalid(fmt::format("unsupported protocol scheme {}", Quote(scheme)));
  }
  for (const auto& [name, value] : request.header.Fields()) {
    if (!IsToken(name)) return invalid(fmt::format("net/http: invalid header field name {}", Quote(name)));
    if (!IsFieldValue(value)) return invalid(fmt::format("net/http: invalid header field value for {}", Quote(name)));
  }
  if (!request.form.empty() && !request.body.empty()) return invalid("both a body and a multipart form");
  return std::nullopt;
}

// Sets the method and the body; returns whether a body is sent.
bool SetMethodAndBody(const CurlApi& curl, CURL* h, const std::string& method, const std::string& body) {
  const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    return false;
  }
  if (sends_body) {
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return sends_body;
}

// The request's header lines for curl. curl's own habits are undone where Go
// differs: no "Expect: 100-continue", no default Accept, no form Content-Type
// for a body the caller gave no type.
curl_slist* HeaderList(const CurlApi& curl, const Header& header, const std::string& form_type, bool sends_body) {
  curl_slist* list = nullptr;
  auto append = [&list, &curl](const std::string& line) {
    if (curl_slist* next = curl.slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : header.Fields()) {
    if (!form_type.empty() && EqualFoldAscii(name, "Content-Type")) continue;
    append(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty value
  }
  if (!form_type.empty()) append("Content-Type: " + form_type);
  append("Expect:");
  if (!header.Has("Accept")) append("Accept:");
  if (sends_body && form_type.empty() && !header.Has("Content-Type")) append("Content-Type:");
  return list;
}

// The text after `Get "url": ` for a failed transfer, with its kind and
// errno: Go's wording where Go has one, curl's reason otherwise.
Error TransferFailure(const CurlApi& curl, CURLcode code, CURL* h, const char* errbuf, const Transfer& transfer,
                      const ClientOptions& options, const std::string& url) {
  std::string reason = errbuf[0] != '\0' ? errbuf : curl.easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(transfer.headers_done
                       ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                       : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                   ErrorKind::kTimeout);
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl.easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
      const int errnum = static_cast<int>(os_errno);
      std::string dial =
          options.unix_socket.empty() ? "dial tcp " + DialAddress(curl, h, url) : "dial unix " + options.unix_socket;
      if (errnum == 0) return Error(dial + ": " + reason, ErrorKind::kUnavailable);
      // A missing socket is as unavailable as a refused one; a socket that
      // may not be opened keeps its permission kind.
      ErrorKind kind = base::ErrnoKind(errnum);
      if (kind == ErrorKind::kNone || kind == ErrorKind::kNotFound) kind = ErrorKind::kUnavailable;
      return Error(dial + ": connect: " + base::ErrnoText(errnum), kind, errnum);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(reason, ErrorKind::kUnavailable);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(reason, ErrorKind::kInvalid);
    default:
      return Error(reason);
  }
}

}  // namespace

bool NeverProxied(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  for (char& c : text) c = LowerASCII(c);
  if (text == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+:=@").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) values.push_back(v);
  }
  return values;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.base_url.empty() && !options_.unix_socket.empty()) options_.base_url = "http://unix";
}

Client Client::Unix(std::string socket_path, base::Duration timeout) {
  ClientOptions options;
  options.unix_socket = std::move(socket_path);
  options.timeout = timeout;
  return Client(std::move(options));
}

namespace internal {

// One request's curl handles and the buffers they point into, set up once;
// Do runs it to the end, Open runs it until the answer's head and leaves
// the rest to BodyStream. Lives in one place in memory (curl holds
// pointers into it).
class Exchange {
 public:
  Exchange(const ClientOptions& options, const Request& request)
      : options_(options),
        method_(request.method.empty() ? "GET" : request.method),
        url_(JoinURL(options.base_url, request.url)),
        op_(fmt::format("{} {}", ErrorOp(method_), Quote(url_))) {
    transfer.max_body = request.max_body;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    multi_.reset();  // before the easy handle it holds
  }

  // Every error names the operation and the URL, as Go's url.Error does.
  base::Error Failed(const Error& why) const { return Error(op_ + ": " + why.Message(), why.Kind(), why.Errno()); }
  base::Error Ended(const base::Context& ctx) const {
    Error why = ctx.Err().value_or(Error("context canceled", ErrorKind::kCanceled));
    return Error::Wrapping(op_ + ": " + why.Message(), why);
  }

  base::Status Prepare(const base::Context& ctx, const Request& request) {
    if (auto problem = RequestProblem(method_, url_, request)) return base::Fail(Failed(Error(problem->first, problem->second)));
    std::string form_type;
    body_ = request.body;
    if (!request.form.empty()) {
      auto form = BuildForm(request.form);
      if (!form) return base::Fail(Failed(form.error()));
      std::tie(body_, form_type) = std::move(*form);
    }
    if (ctx.Err()) return base::Fail(Ended(ctx));
    auto loaded = internal::Curl();
    if (!loaded) return base::Fail(Failed(loaded.error()));
    curl_ = *loaded;
    const CurlApi& curl = *curl_;
    easy_ = std::unique_ptr<CURL, EasyDeleter>(curl.easy_init(), EasyDeleter{curl_});
    if (!easy_) return base::Fail(Failed(Error("initialising curl: out of memory")));
    CURL* h = easy_.get();
    curl.easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_HTTP_VERSION,
                     static_cast<long>(options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Go's crypto/x509 takes its trusted roots from SSL_CERT_FILE when it is
    // set; libcurl does not look at it.
    if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') {
      curl.easy_setopt(h, CURLOPT_CAINFO, roots);
    }
    curl.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (!options_.unix_socket.empty()) {
      curl.easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options_.unix_socket.c_str());
      curl.easy_setopt(h, CURLOPT_PROXY, "");
    } else {
      no_proxy_ = NoProxyList();
      curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
      // These hosts go direct whatever libcurl makes of the list above:
      // plain-http requests to them may carry keys.
      if (NeverProxied(HostOf(curl, url_))) curl.easy_setopt(h, CURLOPT_PROXY, "");
    }
    if (options_.timeout > base::Duration::zero()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(options_.timeout).count();
      curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
      curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
    }
    const bool sends_body = SetMethodAndBody(curl, h, method_, body_);
    headers_ = std::unique_ptr<curl_slist, SlistDeleter>(HeaderList(curl, request.header, form_type, sends_body),
                                                         SlistDeleter{curl_});
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    multi_ = std::make_unique<MultiTransfer>(curl, h);
    if (!multi_->Ok()) return base::Fail(Failed(Error("initialising curl: out of memory")));
    return {};
  }

  // Runs the transfer until it ends, `ctx` ends (an error) or `enough`
  // holds (nullopt). A transfer that ended gives its outcome as an error
  // or, on success, nothing either: check Finished().
  std::optional<base::Error> Run(const base::Context& ctx, const std::function<bool()>& enough = {}) {
    bool paused = false;
    std::optional<CURLcode> result;
    {
      base::ScopedOnDone wake(ctx, [this] { multi_->Wake(); });
      result = multi_->Run(ctx, enough, &paused);
    }
    if (!result) {
      if (paused) return std::nullopt;
      return Ended(ctx);
    }
    finished_ = true;
    // A body that reached its cap ends the transfer early, which is no failure.
    const bool capped = *result == CURLE_WRITE_ERROR && transfer.response.truncated;
    if (*result != CURLE_OK && !capped) {
      return Failed(TransferFailure(*curl_, *result, easy_.get(), errbuf_, transfer, options_, url_));
    }
    return std::nullopt;
  }

  bool Finished() const { return finished_; }
  void Wake() const { multi_->Wake(); }

  // The status and header fields of the answer, moved into `out`.
  void TakeHead(Response& out) {
    long status = 0;
    curl_->easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    out.status_code = static_cast<int>(status);
    out.status = transfer.response.status;
    for (auto& [name, value] : transfer.fields) out.header.Add(std::move(name), std::move(value));
    transfer.fields.clear();
  }

  Transfer transfer;

 private:
  const ClientOptions& options_;
  const std::string method_;
  const std::string url_;
  const std::string op_;
  std::string body_;
  std::string no_proxy_;
  char errbuf_[CURL_ERROR_SIZE] = "";
  const CurlApi* curl_ = nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy_{nullptr, EasyDeleter{nullptr}};
  std::unique_ptr<curl_slist, SlistDeleter> headers_{nullptr, SlistDeleter{nullptr}};
  std::unique_ptr<MultiTransfer> multi_;
  bool finished_ = false;
};

}  // namespace internal

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request) const {
  internal::Exchange exchange(options_, request);
  if (auto ready = exchange.Prepare(ctx, request); !ready) return base::Fail(ready.error());
  if (auto err = exchange.Run(ctx)) return base::Fail(*err);
  Response response;
  exchange.TakeHead(response);
  response.body = std::move(exchange.transfer.response.body);
  response.truncated = exchange.transfer.response.truncated;
  return response;
}

struct BodyStream::State {
  State(const ClientOptions& o, const Request& r) : options(o), exchange(options, r) {}
  ClientOptions options;  // the exchange points into it
  internal::Exchange exchange;
  std::atomic<bool> closed{false};
  std::size_t taken = 0;  // bytes of the buffered body already read
  std::optional<base::Error> failure;
};

base::Result<std::unique_ptr<BodyStream>> Client::Open(const base::Context& ctx, const Request& request) const {
  auto state = std::make_unique<BodyStream::State>(options_, request);
  internal::Exchange& exchange = state->exchange;
  exchange.transfer.streaming = true;
  exchange.transfer.closed = &state->closed;
  if (auto ready = exchange.Prepare(ctx, request); !ready) return base::Fail(ready.error());
  const Transfer& transfer = exchange.transfer;
  if (auto err = exchange.Run(ctx, [&transfer] { return transfer.headers_done; })) return base::Fail(*err);
  auto stream = std::unique_ptr<BodyStream>(new BodyStream(std::move(state), ctx));
  exchange.TakeHead(stream->head_);
  return stream;
}

BodyStream::BodyStream(std::unique_ptr<State> state, base::Context ctx) : state_(std::move(state)), ctx_(std::move(ctx)) {}

BodyStream::~BodyStream() = default;

base::Result<std::size_t> BodyStream::Read(char* buf, std::size_t n) {
  State& s = *state_;
  std::string& pending = s.exchange.transfer.response.body;
  for (;;) {
    if (s.closed.load()) return base::Fail("read on closed response body", ErrorKind::kClosed);
    if (s.taken < pending.size()) {
      std::size_t k = std::min(n, pending.size() - s.taken);
      std::memcpy(buf, pending.data() + s.taken, k);
      s.taken += k;
      if (s.taken == pending.size()) {
        pending.clear();
        s.taken = 0;
      }
      return k;
    }
    if (s.failure) return base::Fail(*s.failure);
    if (s.exchange.Finished()) return std::size_t{0};
    const std::atomic<bool>& closed = s.closed;
    auto err = s.exchange.Run(ctx_, [&pending, &closed] { return !pending.empty() || closed.load(); });
    if (err) s.failure = std::move(err);
  }
}

void BodyStream::Close() {
  state_->closed.store(true);
  state_->exchange.Wake();
}

}  // namespace pellora::net
