// Drawing a noun with Cloudflare Workers AI's text-to-image models: a fixed
// icon prompt, the image read from the raw answer or from the base64 text
// of Cloudflare's JSON envelope, two attempts at most.
#include "base/base64.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "net/client.h"
#include "shape/shape.h"
#include "voice/address.h"

namespace pellora::shape {

namespace {

constexpr std::string_view kDefaultBaseURL = "https://api.cloudflare.com/client/v4";
// Applies to one attempt, not to the whole Draw: two attempts and the pause may take 45 + 1 + 45 =
// 91 seconds.
constexpr base::Duration kAttemptLimit = base::seconds(45);
constexpr base::Duration kPause = base::seconds(1);
// 32 shifted by 20 bits is 33,554,432 bytes, or 32 MiB.
constexpr std::size_t kMaxAnswer = std::size_t{32} << 20;
constexpr int kAttempts = 2;

struct envelopeError {
  std::int64_t code = 0;
  std::string message;
};
struct envelopeResult {
  std::string image;
};
struct envelope {
  bool success = false;
  std::vector<envelopeError> errors;
  envelopeResult result;
};

void from_json(json::Reader& r, envelopeError& v) {
  r.Read("code", v.code);
  r.Read("message", v.message);
}
void from_json(json::Reader& r, envelopeResult& v) { r.Read("image", v.image); }
void from_json(json::Reader& r, envelope& v) {
  r.Read("success", v.success);
  r.Read("errors", v.errors);
  r.Read("result", v.result);
}

// Built at the first call and then shared by drawers that have no Client of their own. C++ makes
// the setup of a local static run once even when threads race for it.
const net::Client& sharedClient() {
  static const net::Client client;
  return client;
}

}  // namespace

std::string DrawingPrompt(std::string_view noun) {
  return base::Sprintf(
      "a single flat vector icon of %s, one object only, centered, isolated on a plain white background, thick "
      "solid black lines, minimalist pictogram, clip art, large and simple, lots of empty white space around it",
      noun);
}

base::Result<Image> WorkersAI::drawOnce(const base::Context& parent, const std::string& noun) const {
  base::Context ctx = parent.WithTimeout(kAttemptLimit);
  // Cancels the timed context on whichever return is taken, so the early failures below need no
  // cleanup of their own.
  struct release {
    base::Context c;
    ~release() { c.Cancel(); }
  } released{ctx};

  const std::string prompt = DrawingPrompt(noun);
  const std::string model = Model.empty() ? std::string(kDefaultModel) : Model;
  net::Request post;
  post.method = "POST";
  // Trailing slashes are trimmed so that a base of ".../v4/" does not give "//accounts".
  post.url = base::TrimRight(BaseURL.empty() ? kDefaultBaseURL : std::string_view(BaseURL), "/") + "/accounts/" +
             AccountID + "/ai/run/" + model;
  // These models get a multipart form and the rest a JSON body. Only the form asks for a size, 512
  // × 512, the same as the mask Ink makes.
  if (base::Contains(model, "flux-2")) {
    post.form = {net::FormPart{.name = "prompt", .data = prompt}, net::FormPart{.name = "width", .data = "512"},
                 net::FormPart{.name = "height", .data = "512"}};
  } else {
    json::Value body = json::Value::object();
    body["prompt"] = prompt;
    auto text = json::Marshal(body);
    if (!text) return base::Fail(text.error());
    post.body = std::move(*text);
    post.header.Set("Content-Type", "application/json");
  }
  // A token wins even when a key is set too; the email and key pair is sent only without one.
  if (!Token.empty()) {
    voice::setKey(post, "Authorization", "Bearer " + Token);
  } else {
    voice::setKey(post, "X-Auth-Email", Email);
    voice::setKey(post, "X-Auth-Key", Key);
  }
  post.max_body = kMaxAnswer;

  auto reply = (Client ? *Client : sharedClient()).Do(ctx, post);
  if (!reply) return base::Fail(reply.error());
  // Both conditions matter: an image type with status 500 goes on to the JSON branch and is
  // reported as an unreadable body.
  if (reply->status_code == 200 && base::HasPrefix(reply->header.Get("Content-Type"), "image/")) {
    return Decode(reply->body);
  }
  auto answer = json::Decode<envelope>(reply->body);
  if (!answer) return base::Fail(base::Errorf("status %d, unreadable body: %w", reply->status_code, answer.error()));
  // A success without an image falls through to the error text as well.
  if (answer->success && !answer->result.image.empty()) {
    auto bytes = base::Base64Decode(answer->result.image);
    if (!bytes) return base::Fail(base::Errorf("image is not base64: %w", bytes.error()));
    return Decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  std::vector<std::string> errors;
  // An error with code 7 and message "bad" under status 400 reads "status 400: 7 bad"; several are
  // joined by "; ".
  for (const auto& e : answer->errors) errors.push_back(base::Sprintf("%d %s", e.code, e.message));
  return base::Fail(base::Sprintf("status %d: %s", reply->status_code, base::Join(errors, "; ")));
}

// Collects the failure of each attempt, so the final error tells what went wrong both times, not
// just the last.
base::Result<Image> WorkersAI::Draw(const base::Context& ctx, const std::string& noun) {
  std::vector<std::string> failures;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto image = drawOnce(ctx, noun);
    if (image) return image;
    failures.push_back(base::Sprintf("attempt %d: %v", attempt, image.error()));
    // Leaves before the pause when no attempt would follow it. The check uses the caller's ctx, so
    // an attempt that merely ran into its own 45 seconds is still tried again.
    if (ctx.Done() || attempt == kAttempts) break;
    if (ctx.WaitFor(kPause)) break;
  }
  return base::Fail(base::Join(failures, "; "));
}

}  // namespace pellora::shape
