/*
 * Sends JSON requests to the language server over HTTP and turns its replies into records or
 * errors. Most operations build a body, often with objectText so that raw JSON passes through
 * unchanged, and hand it to Client::Call, which goes through unary for the token check, the time
 * limit and the status check. A refused reply becomes a base::Error in responseError; Is and
 * AsError later recover its meaning by walking the chain of causes. The to_json and from_json
 * functions at the end fix which members are written even when empty and which are left out.
 */
#include "antigravity/lsapi/client.h"

#include <chrono>

#include "antigravity/lsapi/stream.h"
#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "json/record.h"
#include "claude/jsonscan.h"
#include "net/client.h"

namespace pellora::lsapi {

namespace {

using namespace std::chrono_literals;
namespace scan = claude::jsonscan;

// These texts also serve as identity: Is compares message and kind, and all four share one kind,
// so each text must stay different from the others.
constexpr std::string_view kNoTokenText = "antigravity: this session's API token is not known yet";
constexpr std::string_view kTokenRefusedText = "antigravity: the language server refused the token";
constexpr std::string_view kNotPendingText = "antigravity: that step is no longer waiting for an answer";
constexpr std::string_view kNoCascadeConfigText = "antigravity: no cascade config is known for this conversation yet";
// The cause that carries an lsapi::Error: this marker, then the status,
// code and message separated by unit separators.
constexpr std::string_view kErrorMarker = "\x01lsapi\x1f";
// 64 shifted left by 20 is 67,108,864 bytes (64 MiB), passed on with each unary request as its
// max_body.
constexpr std::size_t kMaxUnaryBody = std::size_t{64} << 20;
constexpr auto kCallLimit = 15s;

base::Error sentinel(std::string_view text) { return base::Error(std::string(text), base::ErrorKind::kUnavailable); }


// The caller's context, or one bounded by 15 s when it has no deadline
// (ended when the call returns).
struct bounded {
  // Members are initialised in the order they are declared, so `own` must stay declared before
  // `ctx`, whose initialiser reads it.
  explicit bounded(const base::Context& ctx)
      : own(!ctx.Deadline().has_value()), ctx(own ? ctx.WithTimeout(kCallLimit) : ctx) {}
  ~bounded() {
    // Only a context made here is cancelled; the caller's own context may still be in use for
    // other calls.
    if (own) ctx.Cancel();
  }
  bool own;
  base::Context ctx;
};

net::Request postOf(const Client& c, std::string_view method, const std::string& body) {
  net::Request req;
  req.method = "POST";
  req.url = "http://" + c.Addr + methodPath(method);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("x-codeium-csrf-token", c.Token);
  req.body = body;
  req.max_body = kMaxUnaryBody;
  return req;
}

// Steps 1 to 7 of a unary call: the answer's body on status 200.
base::Result<std::string> unary(const Client& c, const base::Context& ctx, std::string_view method,
                                const std::string& body) {
  // Checked before anything is sent, so a client that has not learned its token fails without
  // network traffic.
  if (c.Token.empty()) return base::Fail(ErrNoToken());
  bounded limited(ctx);
  auto resp = c.http().Do(limited.ctx, postOf(c, method, body));
  if (!resp) return base::Fail(resp.error());
  // Any status but 200 is a refusal, even another 2xx; the body is then read for the server's code
  // and message.
  if (resp->status_code != 200) return base::Fail(responseError(resp->status_code, resp->body));
  return std::move(resp->body);
}

// `out` is assigned only after the whole reply has decoded, so a failed call leaves the caller's
// record as it was.
template <class T>
base::Status callInto(const Client& c, const base::Context& ctx, std::string_view method, const std::string& body,
                      T& out) {
  std::string reply;
  if (auto st = c.Call(ctx, method, body, &reply); !st) return st;
  auto decoded = json::Decode<T>(reply);
  if (!decoded) return base::Fail(decoded.error());
  out = std::move(*decoded);
  return {};
}

// A value that cannot be marshalled becomes null, so the body it is set into remains valid JSON.
std::string encoded(const json::Value& v) { return json::Marshal(v).value_or("null"); }

// The not-pending rule of answers: a refusal whose message holds "not
// registered for step" reads as ErrNotPending.
base::Status notPending(base::Status st) {
  if (st) return st;
  // AsError finds something only in errors built by errorOf. Transport failures and refused tokens
  // therefore pass through unchanged.
  if (auto e = AsError(st.error()); e && e->Message.find("not registered for step") != std::string::npos) {
    // The new error wraps ErrNotPending and keeps the server's message as text only; AsError no
    // longer finds an lsapi::Error in it.
    return base::Fail(wrapValue(ErrNotPending(), e->Message));
  }
  return st;
}

struct trajectoriesReply {
  std::map<std::string, TrajectorySummary> trajectorySummaries;
};
void from_json(json::Reader& r, trajectoriesReply& v) { r.Read("trajectorySummaries", v.trajectorySummaries); }

struct slashCommandsReply {
  std::vector<SlashCommand> commands;
};
void from_json(json::Reader& r, slashCommandsReply& v) { r.Read("commands", v.commands); }

json::Value oneTextItem(const std::string& text) {
  json::Value items = json::Value::array();
  items.push_back(json::ToValue(TextItem{text}));
  return items;
}

}  // namespace

// Walks the whole object instead of stopping at the first match, which is how the last duplicate
// wins: for key "a" in {"a":1,"a":2} the result is 2. The result is a view, so the text passed as
// `object` must outlive it.
std::string_view memberText(std::string_view object, std::string_view key) {
  std::string_view found;
  scan::Members m(object);
  while (m.Next()) {
    if (m.KeyIs(key)) found = m.Value();
  }
  return found;
}

std::string methodPath(std::string_view method) { return "/" + std::string(kService) + "/" + std::string(method); }

std::string Error::Text() const { return base::Sprintf("antigravity API: %d %s: %s", HTTPStatus, Code, Message); }

base::Error ErrNoToken() { return sentinel(kNoTokenText); }
base::Error ErrTokenRefused() { return sentinel(kTokenRefusedText); }
base::Error ErrNotPending() { return sentinel(kNotPendingText); }
base::Error ErrNoCascadeConfig() { return sentinel(kNoCascadeConfigText); }

// Only the innermost error, the one without a cause, is compared. "<value's text>: <detail>" made
// by wrapValue matches through its root, while an outer message that merely equals the text does
// not count.
bool Is(const base::Error& err, const base::Error& value) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Cause() == nullptr && e->Message() == value.Message() && e->Kind() == value.Kind()) return true;
  }
  return false;
}

// The value itself stays in the chain as the cause; with the combined text alone, Is could not
// recognise it.
base::Error wrapValue(const base::Error& value, const std::string& detail) {
  return base::Error::Wrapping(value.Message() + ": " + detail, value);
}

// Builds two layers: the outer one has the readable text, the inner one carries the fields for
// AsError. Status 404, code "not_found" and message "no x" are stored as the marker, then 404,
// not_found and no x with a unit separator between them.
base::Error errorOf(const Error& e) {
  std::string marker = std::string(kErrorMarker) + std::to_string(e.HTTPStatus) + "\x1f" + e.Code + "\x1f" + e.Message;
  return base::Error::Wrapping(e.Text(), base::Error(std::move(marker), base::ErrorKind::kUnavailable));
}

std::optional<Error> AsError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string& m = e->Message();
    // The readable layers do not start with the marker, so the walk goes on to the cause that
    // does.
    if (!m.starts_with(kErrorMarker)) continue;
    std::string_view rest = std::string_view(m).substr(kErrorMarker.size());
    auto a = rest.find('\x1f');
    // When the first separator is missing, `b` takes npos from `a`, so the one test below covers
    // both.
    auto b = a == std::string_view::npos ? a : rest.find('\x1f', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    Error out;
    out.HTTPStatus = std::atoi(std::string(rest.substr(0, a)).c_str());
    // For 404, not_found and "no x", `a` is 3 and `b` is 13, so the code is the 9 characters from
    // position 4. The message is everything after `b`, so a separator inside the message survives,
    // but one inside the code would shift the fields.
    out.Code = std::string(rest.substr(a + 1, b - a - 1));
    out.Message = std::string(rest.substr(b + 1));
    return out;
  }
  return std::nullopt;
}

// The code and message are tested besides the status because an error from a stream's end message
// has status 0 and could never match 401.
bool refused(int status, const Error& e) {
  return status == 401 || e.Code == "unauthenticated" || e.Message.find("CSRF token") != std::string::npos;
}

base::Error responseError(int status, std::string_view body) {
  Error e;
  e.HTTPStatus = status;
  // The body need not be JSON. Text that does not parse, or is not an object, leaves code and
  // message empty, and members that are not strings are ignored.
  if (auto v = json::Parse(body); v && v->is_object()) {
    if (auto it = v->find("code"); it != v->end() && it->is_string()) e.Code = it->get<std::string>();
    if (auto it = v->find("message"); it != v->end() && it->is_string()) e.Message = it->get<std::string>();
  }
  // Falls back to the trimmed body, so the error still says something: status 502 with body "bad
  // gateway\n" reads "antigravity API: 502 : bad gateway".
  if (e.Message.empty()) e.Message = base::TrimSpace(body);
  // Must come after the message is filled in, since refused looks into it and the wrapped error
  // quotes it.
  if (refused(status, e)) return wrapValue(ErrTokenRefused(), e.Message);
  return errorOf(e);
}

// ---- objectText

void objectText::key(std::string_view k) {
  // The text starts as "{", so a length of 1 means no member has been written yet and no comma is
  // due.
  if (text_.size() > 1) text_ += ',';
  json::AppendQuoted(text_, k);
  text_ += ':';
}
objectText& objectText::Raw(std::string_view k, std::string_view raw) {
  key(k);
  // With nothing after the colon the object would not be valid JSON, hence null. Other raw text is
  // set in without a check, so the caller must supply one complete JSON value.
  text_ += raw.empty() ? std::string_view("null") : raw;
  return *this;
}
objectText& objectText::RawOmitEmpty(std::string_view k, std::string_view raw) {
  if (!raw.empty()) Raw(k, raw);
  return *this;
}
objectText& objectText::Value(std::string_view k, const json::Value& v) {
  key(k);
  text_ += encoded(v);
  return *this;
}
objectText& objectText::String(std::string_view k, std::string_view s) {
  key(k);
  json::AppendQuoted(text_, s);
  return *this;
}

// ---- the unary calls

const net::Client& Client::http() const {
  // The static is initialised once even when several threads arrive together, and all clients
  // without their own HTTP share it.
  static const net::Client* fallback = new net::Client();  // no overall limit of its own; never freed
  return HTTP ? *HTTP : *fallback;
}

base::Status Client::Call(const base::Context& ctx, std::string_view method, const std::string& body,
                          std::string* reply) const {
  // Failures leave `reply` untouched; on success a null `reply` just drops the body.
  auto got = unary(*this, ctx, method, body);
  if (!got) return base::Fail(got.error());
  if (reply != nullptr) *reply = std::move(*got);
  return {};
}

base::Result<std::string> Client::CallRaw(const base::Context& ctx, std::string_view method) const {
  return unary(*this, ctx, method, "{}");
}

// Builds its own request instead of using unary, because the probe has to work before the token is
// known and must not invoke the method. It still gets the 15 s limit when the caller set no
// deadline.
base::Result<bool> Client::HasMethod(const base::Context& ctx, std::string_view method) const {
  bounded limited(ctx);
  net::Request req;
  req.url = "http://" + Addr + methodPath(method);
  req.max_body = 0;
  auto resp = http().Do(limited.ctx, req);
  if (!resp) return base::Fail(resp.error());
  switch (resp->status_code) {
    // These statuses show that the path exists, even if the server rejects this form of request:
    // 405, for one, means the path wants another HTTP method. 404 means no such method, and any
    // other status is reported as an error instead of being read as yes or no.
    case 200:
    case 400:
    case 401:
    case 405:
      return true;
    case 404:
      return false;
    default:
      return base::Fail(base::Sprintf("antigravity API: probing %s: unexpected status %d", method, resp->status_code));
  }
}

// ---- operations

base::Result<std::map<std::string, TrajectorySummary>> Client::GetAllCascadeTrajectories(
    const base::Context& ctx) const {
  trajectoriesReply reply;
  if (auto st = callInto(*this, ctx, "GetAllCascadeTrajectories", "{}", reply); !st) return base::Fail(st.error());
  return std::move(reply.trajectorySummaries);
}

base::Status Client::SendMessage(const base::Context& ctx, const std::string& conversation, const Message& m) const {
  // A missing config is reported here, before a request is made; objectText would otherwise write
  // it as null.
  if (m.CascadeConfig.empty()) return base::Fail(ErrNoCascadeConfig());
  objectText body;
  body.String("cascadeId", conversation).Value("items", oneTextItem(m.Text));
  // Media, tags and delivery strategy are left out when empty, so a plain text message sends the
  // same members as SendUserCascadeMessage.
  if (!m.Media.empty()) body.Value("media", json::ToValue(m.Media));
  if (!m.Tags.empty()) body.Value("tags", json::ToValue(m.Tags));
  if (!m.Delivery.empty()) body.String("deliveryStrategy", m.Delivery);
  body.Raw("cascadeConfig", m.CascadeConfig).RawOmitEmpty("customAgentSpec", m.AgentSpec);
  return Call(ctx, "SendUserCascadeMessage", body.Done());
}

base::Status Client::SendUserCascadeMessage(const base::Context& ctx, const std::string& conversation,
                                            const std::string& text, const RawJSON& cascadeConfig) const {
  if (cascadeConfig.empty()) return base::Fail(ErrNoCascadeConfig());
  objectText body;
  body.String("cascadeId", conversation).Value("items", oneTextItem(text)).Raw("cascadeConfig", cascadeConfig);
  return Call(ctx, "SendUserCascadeMessage", body.Done());
}

base::Status Client::SendSlashCommand(const base::Context& ctx, const std::string& conversation,
                                      const std::string& args, const SlashCommandInfo& info,
                                      const RawJSON& cascadeConfig) const {
  if (cascadeConfig.empty()) return base::Fail(ErrNoCascadeConfig());
  // Copies only three fields. Icon and definition path stay empty in the copy, and to_json then
  // leaves them out.
  SlashCommandInfo sent;
  sent.name = info.name;
  sent.modelFacingText = info.modelFacingText;
  sent.type = info.type;
  json::Value slash = json::Value::object();
  // Builds the nesting {"item":{"slashCommand":{"info":{...}}}} as the first item of the message.
  slash["item"]["slashCommand"]["info"] = json::ToValue(sent);
  json::Value items = json::Value::array();
  items.push_back(std::move(slash));
  // The arguments follow as a separate text item, with a space in front to part them from the
  // command: "fix it" is sent as " fix it". Without arguments the command is the only item.
  if (!args.empty()) items.push_back(json::ToValue(TextItem{" " + args}));
  objectText body;
  body.String("cascadeId", conversation).Value("items", items).Raw("cascadeConfig", cascadeConfig);
  return Call(ctx, "SendUserCascadeMessage", body.Done());
}

base::Result<std::vector<SlashCommand>> Client::GetSlashCommands(const base::Context& ctx,
                                                                 const std::string& conversation,
                                                                 const RawJSON& cascadeConfig) const {
  if (cascadeConfig.empty()) return base::Fail(ErrNoCascadeConfig());
  objectText body;
  body.String("cascadeId", conversation).Raw("cascadeConfig", cascadeConfig);
  slashCommandsReply reply;
  if (auto st = callInto(*this, ctx, "GetSlashCommands", body.Done(), reply); !st) return base::Fail(st.error());
  return std::move(reply.commands);
}

// Takes two calls: the first reads the current annotations, the second sends the whole table back
// with the new title in it, so that the other annotations go along with it.
base::Status Client::SetTitle(const base::Context& ctx, const std::string& conversation,
                              const std::string& title) const {
  std::string reply;
  if (auto st = Call(ctx, "GetAllCascadeTrajectories", "{}", &reply); !st) return st;
  // The scans below work on the raw text, so the reply is first parsed in full to make sure it is
  // well-formed; the parsed value itself is not used.
  if (auto valid = json::Parse(reply); !valid) return base::Fail(valid.error());
  // The annotations are copied as they came, in the order of their names.
  std::map<std::string, std::string> table;
  // `summary` and the scans below are views of `reply`, which must stay alive and unchanged until
  // the table is filled.
  std::string_view summary;
  scan::Members list(memberText(reply, "trajectorySummaries"));
  while (list.Next()) {
    std::string key;
    // The scanner gives the key without its quotes and still escaped. Quoting and decoding it lets
    // an escaped key equal the plain conversation ID; the last match wins.
    if (scan::DecodeString("\"" + std::string(list.Key()) + "\"", key) && key == conversation) summary = list.Value();
  }
  scan::Members annotations(memberText(summary, "annotations"));
  // A conversation absent from the reply leaves `summary` empty, and the update then carries the
  // title alone.
  while (!summary.empty() && annotations.Next()) {
    std::string key;
    if (scan::DecodeString("\"" + std::string(annotations.Key()) + "\"", key)) table[key] = std::string(annotations.Value());
  }
  // Set after the copy so that it replaces the old title. With {"title":"a","pinned":true} and new
  // title "b", the annotations sent are {"pinned":true,"title":"b"}.
  table["title"] = json::Quote(title);
  objectText annotated;
  for (const auto& [name, raw] : table) annotated.Raw(name, raw);
  objectText body;
  body.String("cascadeId", conversation).Raw("annotations", annotated.Done());
  return Call(ctx, "UpdateConversationAnnotations", body.Done());
}

// The one answering call that maps a refusal to ErrNotPending; the two
// HandleCascadeUserInteraction variants return the server's refusal as it is.
base::Status Client::AnswerInteraction(const base::Context& ctx, const std::string& conversation,
                                       const InteractionAnswer& answer) const {
  objectText body;
  body.String("cascadeId", conversation).Value("interaction", json::ToValue(answer));
  return notPending(Call(ctx, "HandleCascadeUserInteraction", body.Done()));
}

// Answers a permission step with allow or deny only; a scope or a lasting grant needs
// AnswerInteraction.
base::Status Client::HandleCascadeUserInteraction(const base::Context& ctx, const std::string& conversation,
                                                  const std::string& trajectory, std::int64_t step,
                                                  bool allow) const {
  json::Value interaction = json::Value::object();
  interaction["trajectoryId"] = trajectory;
  interaction["stepIndex"] = step;
  interaction["permission"]["allow"] = allow;
  objectText body;
  body.String("cascadeId", conversation).Value("interaction", interaction);
  return Call(ctx, "HandleCascadeUserInteraction", body.Done());
}

base::Status Client::HandleCascadeUserInteractionRaw(const base::Context& ctx, const std::string& conversation,
                                                     const RawJSON& interaction) const {
  objectText body;
  // The interaction goes in byte for byte, so it must already be a complete JSON value; an empty
  // one is sent as null.
  body.String("cascadeId", conversation).Raw("interaction", interaction);
  return Call(ctx, "HandleCascadeUserInteraction", body.Done());
}

base::Status Client::CancelCascadeInvocation(const base::Context& ctx, const std::string& conversation,
                                             bool killBackgroundTasks) const {
  json::Value body = json::Value::object();
  body["cascadeId"] = conversation;
  // Written even when false, so the server is told the choice explicitly.
  body["killBackgroundTasks"] = killBackgroundTasks;
  return Call(ctx, "CancelCascadeInvocation", encoded(body));
}

// Only "mcp" and "command" permissions can yield a rule, and a blocked suggestion rules out both.
// Target "srv/tool" gives "mcp(srv/tool)"; a suggested pattern "git *" gives "command(git *)".
std::optional<std::string> PersistRule(const PermissionSpec* spec) {
  if (spec == nullptr) return std::nullopt;
  if (spec->persistSuggestionType == "PERSIST_SUGGESTION_TYPE_BLOCKED") return std::nullopt;
  if (spec->resource.action == "mcp") {
    // Trimming serves only the test for blank; the rule keeps the target exactly as it came.
    if (base::TrimSpace(spec->resource.target).empty()) return std::nullopt;
    return "mcp(" + spec->resource.target + ")";
  }
  if (spec->resource.action == "command") {
    // Stricter than the mcp case: the server must have suggested a pattern, and the rule uses that
    // pattern and not the resource's target.
    if (spec->persistSuggestionType != "PERSIST_SUGGESTION_TYPE_SUGGESTED" ||
        base::TrimSpace(spec->suggestedPersistPattern).empty()) {
      return std::nullopt;
    }
    return "command(" + spec->suggestedPersistPattern + ")";
  }
  return std::nullopt;
}

// ---- JSON of the records

void to_json(json::Value& j, const TextItem& v) { json::Writer(j).Always("text", v.text); }
void from_json(json::Reader& r, TextItem& v) { r.Read("text", v.text); }

void to_json(json::Value& j, const Media& v) {
  json::Writer(j).Always("mimeType", v.mimeType).OmitEmpty("inlineData", v.inlineData).OmitEmpty("uri", v.uri);
}
void from_json(json::Reader& r, Media& v) { r.Read("mimeType", v.mimeType).Read("inlineData", v.inlineData).Read("uri", v.uri); }

void to_json(json::Value& j, const SlashCommandInfo& v) {
  json::Writer(j)
      .Always("name", v.name)
      .OmitEmpty("modelFacingText", v.modelFacingText)
      .Always("type", v.type)
      .OmitEmpty("icon", v.icon)
      .OmitEmpty("definitionPath", v.definitionPath);
}
void from_json(json::Reader& r, SlashCommandInfo& v) {
  r.Read("name", v.name)
      .Read("modelFacingText", v.modelFacingText)
      .Read("type", v.type)
      .Read("icon", v.icon)
      .Read("definitionPath", v.definitionPath);
}
// Slash commands, like the workspace and trajectory records below, are only read from replies, so
// they have no to_json.
void from_json(json::Reader& r, SlashCommand& v) {
  r.Read("info", v.info).Read("title", v.title).Read("description", v.description);
}

void from_json(json::Reader& r, Workspace& v) { r.Read("workspaceFolderAbsoluteUri", v.workspaceFolderAbsoluteUri); }
void from_json(json::Reader& r, TrajectoryMetadata& v) {
  r.Read("rootConversationId", v.rootConversationId).Read("workspaceUris", v.workspaceUris);
}
void from_json(json::Reader& r, TrajectorySummary& v) {
  r.Read("summary", v.summary)
      .Read("stepCount", v.stepCount)
      .Read("lastModifiedTime", v.lastModifiedTime)
      .Read("trajectoryId", v.trajectoryId)
      .Read("status", v.status)
      .Read("createdTime", v.createdTime)
      .Read("lastUserInputTime", v.lastUserInputTime)
      .Read("lastUserInputStepIndex", v.lastUserInputStepIndex)
      .Read("workspaces", v.workspaces)
      .Read("trajectoryMetadata", v.trajectoryMetadata)
      .Read("trajectoryType", v.trajectoryType)
      .Read("latestExecutorTerminationReason", v.latestExecutorTerminationReason);
}

void to_json(json::Value& j, const AskQuestionOption& v) { json::Writer(j).Always("id", v.id).Always("text", v.text); }
void from_json(json::Reader& r, AskQuestionOption& v) { r.Read("id", v.id).Read("text", v.text); }

// Has both directions, so an entry can be read, filled in with the chosen option IDs or a written
// response, and sent back with its question and options.
void to_json(json::Value& j, const AskQuestionEntry& v) {
  json::Writer(j)
      .Always("question", v.question)
      .OmitEmpty("options", v.options)
      .OmitEmpty("isMultiSelect", v.isMultiSelect)
      .OmitEmpty("selectedOptionIds", v.selectedOptionIds)
      .OmitEmpty("writeInResponse", v.writeInResponse)
      .OmitEmpty("skipped", v.skipped);
}
void from_json(json::Reader& r, AskQuestionEntry& v) {
  r.Read("question", v.question)
      .Read("options", v.options)
      .Read("isMultiSelect", v.isMultiSelect)
      .Read("selectedOptionIds", v.selectedOptionIds)
      .Read("writeInResponse", v.writeInResponse)
      .Read("skipped", v.skipped);
}

void to_json(json::Value& j, const PermissionGrants& v) { json::Writer(j).OmitEmpty("allow", v.allow); }
void to_json(json::Value& j, const PermissionAnswer& v) {
  // `allow` is always written, so a denial is sent as an explicit {"allow":false} and not as an
  // empty object.
  json::Writer(j).Always("allow", v.allow).OmitEmpty("scope", v.scope).OmitEmpty("persistGrants", v.persistGrants);
}
void to_json(json::Value& j, const AskQuestionAnswer& v) {
  // The responses member is present even when the questions were cancelled without any answer.
  json::Writer(j).Always("responses", v.responses).OmitEmpty("cancelled", v.cancelled);
}
void to_json(json::Value& j, const ElicitationAnswer& v) {
  json::Writer(j).Always("action", v.action).OmitEmpty("contentJson", v.contentJson);
}
void to_json(json::Value& j, const ConfirmAnswer& v) { json::Writer(j).Always("confirm", v.confirm); }
void to_json(json::Value& j, const FilePermissionAnswer& v) {
  json::Writer(j).Always("allow", v.allow).OmitEmpty("absolutePathUri", v.absolutePathUri);
}
void to_json(json::Value& j, const InteractionAnswer& v) {
  // Step index 0 is written like any other, since leaving it out would not say which step is
  // meant. Of the five answer kinds, those not set are left out.
  json::Writer(j)
      .Always("trajectoryId", v.trajectoryId)
      .Always("stepIndex", v.stepIndex)
      .OmitEmpty("permission", v.permission)
      .OmitEmpty("askQuestion", v.askQuestion)
      .OmitEmpty("elicitation", v.elicitation)
      .OmitEmpty("mcp", v.mcp)
      .OmitEmpty("filePermission", v.filePermission);
}

}  // namespace pellora::lsapi
