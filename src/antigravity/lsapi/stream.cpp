#include "antigravity/lsapi/stream.h"

#include <algorithm>
#include <cstring>

#include "base/context.h"
#include "base/format.h"
#include "claude/jsonscan.h"
#include "json/record.h"
#include "net/client.h"

namespace pellora::lsapi {

namespace {

namespace scan = claude::jsonscan;

constexpr std::uint32_t kMaxMessage = 268435456;  // 256 MiB
constexpr std::size_t kBuffer = 64 * 1024;
constexpr std::size_t kMaxErrorBody = 1 << 20;
constexpr std::uint8_t kEndStream = 2;

base::Error streamError(const base::Error& cause) {
  return base::Error::Wrapping("antigravity stream: " + cause.Message(), cause);
}

void fillStepRaws(std::string_view text, Step& s) {
  s.Raw = std::string(text);
  if (s.RequestedInteraction) s.RequestedInteraction->Raw = std::string(memberText(text, "requestedInteraction"));
  if (s.UserInput) {
    std::string_view input = memberText(text, "userInput");
    s.UserInput->userAgentSpec = std::string(memberText(input, "userAgentSpec"));
    s.UserInput->userConfig = std::string(memberText(input, "userConfig"));
  }
}

}  // namespace

// ---- JSON of the records

void from_json(json::Reader& r, ToolCall& v) {
  r.Read("id", v.id).Read("name", v.name).Read("argumentsJson", v.argumentsJson);
}
void from_json(json::Reader& r, StepMetadata& v) {
  r.Read("createdAt", v.createdAt).Read("completedAt", v.completedAt).Read("source", v.source).Read("toolCall", v.toolCall);
}
void from_json(json::Reader& r, PermissionResource& v) { r.Read("action", v.action).Read("target", v.target); }
void from_json(json::Reader& r, PermissionSpec& v) {
  r.Read("resource", v.resource)
      .Read("persistSuggestionType", v.persistSuggestionType)
      .Read("suggestedPersistPattern", v.suggestedPersistPattern)
      .Read("reason", v.reason)
      .Read("actionDescription", v.actionDescription)
      .Read("shellName", v.shellName);
}
void from_json(json::Reader& r, AskQuestionSpec& v) { r.Read("questions", v.questions); }
void from_json(json::Reader& r, ElicitationSpec& v) {
  r.Read("serverName", v.serverName)
      .Read("mode", v.mode)
      .Read("message", v.message)
      .Read("requestedSchemaJson", v.requestedSchemaJson)
      .Read("url", v.url);
}
void from_json(json::Reader& r, FilePermissionSpec& v) {
  r.Read("absolutePathUri", v.absolutePathUri).Read("isDirectory", v.isDirectory).Read("blockReason", v.blockReason);
}
void from_json(json::Reader& r, Interaction& v) {
  r.Read("permission", v.Permission).Read("askQuestion", v.AskQuestion).Read("elicitation", v.Elicitation);
  if (const json::Value* mcp = r.Find("mcp"); mcp != nullptr && !mcp->is_null()) v.MCP = true;
  r.Read("filePermission", v.FilePermission);
}
void from_json(json::Reader& r, UserInput& v) {
  r.Read("items", v.items).Read("userResponse", v.userResponse).Read("tags", v.tags).Read("media", v.media);
}
void from_json(json::Reader& r, PlannerResponse& v) {
  r.Read("response", v.response).Read("toolCalls", v.toolCalls).Read("stopReason", v.stopReason);
}
void from_json(json::Reader& r, CombinedOutput& v) { r.Read("full", v.full); }
void from_json(json::Reader& r, RunCommand& v) {
  r.Read("commandLine", v.commandLine).Read("cwd", v.cwd).Read("exitCode", v.exitCode).Read("combinedOutput", v.combinedOutput);
}
void from_json(json::Reader& r, Step& v) {
  r.Read("type", v.Type)
      .Read("status", v.Status)
      .Read("metadata", v.Metadata)
      .Read("requestedInteraction", v.RequestedInteraction)
      .Read("userInput", v.UserInput)
      .Read("plannerResponse", v.PlannerResponse)
      .Read("runCommand", v.RunCommand);
}
void from_json(json::Reader& r, ExecutorMetadata& v) {
  r.Read("terminationReason", v.terminationReason).Read("lastStepIdx", v.lastStepIdx);
}
// The steps themselves are read from the text (decodeUpdate), for their raw forms.
void from_json(json::Reader& r, StepsUpdate& v) { r.Read("indices", v.indices).Read("totalLength", v.totalLength); }
void from_json(json::Reader& r, MainTrajectoryUpdate& v) {
  r.Read("stepsUpdate", v.stepsUpdate).Read("lastStepType", v.lastStepType);
}
void from_json(json::Reader& r, StateUpdate& v) {
  r.Read("conversationId", v.conversationId)
      .Read("trajectoryId", v.trajectoryId)
      .Read("status", v.status)
      .Read("executableStatus", v.executableStatus)
      .Read("executorLoopStatus", v.executorLoopStatus)
      .Read("executorMetadata", v.executorMetadata)
      .Read("mainTrajectoryUpdate", v.mainTrajectoryUpdate)
      .Read("fullyIdle", v.fullyIdle);
}

base::Result<Step> decodeStep(std::string_view text) {
  auto s = json::Decode<Step>(text);
  if (!s) return s;
  fillStepRaws(scan::TrimSpace(text), *s);
  return s;
}

base::Result<StateUpdate> decodeUpdate(std::string_view text) {
  auto u = json::Decode<StateUpdate>(text);
  if (!u) return u;
  text = scan::TrimSpace(text);
  u->Raw = std::string(text);
  if (u->executorMetadata) {
    u->executorMetadata->cascadeConfig = std::string(memberText(memberText(text, "executorMetadata"), "cascadeConfig"));
  }
  if (u->mainTrajectoryUpdate && u->mainTrajectoryUpdate->stepsUpdate) {
    std::string_view steps = memberText(memberText(memberText(text, "mainTrajectoryUpdate"), "stepsUpdate"), "steps");
    if (scan::Kind(steps) == '[') {
      scan::Elements e(steps);
      while (e.Next()) {
        auto step = decodeStep(e.Value());
        if (!step) return base::Fail(step.error());
        u->mainTrajectoryUpdate->stepsUpdate->steps.push_back(std::make_shared<const Step>(std::move(*step)));
      }
    }
  }
  return u;
}

bool Step::HasTag(std::string_view tag) const {
  return UserInput && std::find(UserInput->tags.begin(), UserInput->tags.end(), tag) != UserInput->tags.end();
}

std::map<std::string, std::int64_t> StateUpdate::TaggedSteps(std::string_view prefix) const {
  std::map<std::string, std::int64_t> table;
  if (!mainTrajectoryUpdate || !mainTrajectoryUpdate->stepsUpdate) return table;
  const StepsUpdate& su = *mainTrajectoryUpdate->stepsUpdate;
  for (std::size_t i = 0; i < su.steps.size(); ++i) {
    if (!su.steps[i]->UserInput || i >= su.indices.size()) continue;
    for (const auto& tag : su.steps[i]->UserInput->tags) {
      if (tag.starts_with(prefix)) table[tag] = su.indices[i];
    }
  }
  return table;
}

// ---- envelopes

base::Error ErrEOF() { return base::Error("EOF", base::ErrorKind::kClosed); }
base::Error ErrUnexpectedEOF() { return base::Error("unexpected EOF", base::ErrorKind::kClosed); }

std::string frame(std::string_view payload) {
  std::string out(5, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out += payload;
  return out;
}

base::Result<std::size_t> envelopeReader::readFull(char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (at_ == buf_.size()) {
      buf_.resize(kBuffer);
      at_ = 0;
      auto k = source_(buf_.data(), buf_.size());
      if (!k) {
        buf_.clear();
        return base::Fail(k.error());
      }
      buf_.resize(*k);
      if (*k == 0) return got;
    }
    std::size_t take = std::min(n - got, buf_.size() - at_);
    std::memcpy(out + got, buf_.data() + at_, take);
    at_ += take;
    got += take;
  }
  return got;
}

base::Result<envelope> envelopeReader::next() {
  char head[5];
  auto got = readFull(head, sizeof head);
  if (!got) return base::Fail(got.error());
  if (*got == 0) return base::Fail(ErrEOF());
  if (*got < sizeof head) return base::Fail(ErrUnexpectedEOF());
  std::uint32_t length = (std::uint32_t{static_cast<std::uint8_t>(head[1])} << 24) |
                         (std::uint32_t{static_cast<std::uint8_t>(head[2])} << 16) |
                         (std::uint32_t{static_cast<std::uint8_t>(head[3])} << 8) |
                         std::uint32_t{static_cast<std::uint8_t>(head[4])};
  if (length > kMaxMessage) {
    return base::Fail(base::Sprintf("antigravity stream: a %d byte message is not believable", length));
  }
  envelope e;
  e.flags = static_cast<std::uint8_t>(head[0]);
  // Grown as the payload arrives, so a large length costs memory only once
  // its bytes are there.
  std::size_t read = 0;
  while (read < length) {
    std::size_t part = std::min<std::size_t>(length - read, kBuffer);
    e.payload.resize(read + part);
    auto k = readFull(e.payload.data() + read, part);
    if (!k) return base::Fail(k.error());
    read += *k;
    if (*k < part) return base::Fail(read == 0 ? ErrEOF() : ErrUnexpectedEOF());
  }
  return e;
}

base::Error endStreamError(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v || !v->is_object()) return ErrEOF();
  auto it = v->find("error");
  if (it == v->end() || it->is_null()) return ErrEOF();
  Error e;
  if (it->is_object()) {
    if (auto c = it->find("code"); c != it->end() && c->is_string()) e.Code = c->get<std::string>();
    if (auto m = it->find("message"); m != it->end() && m->is_string()) e.Message = m->get<std::string>();
  }
  if (refused(0, e)) return wrapValue(ErrTokenRefused(), e.Message);
  return errorOf(e);
}

// ---- the stream

Stream::Stream(std::shared_ptr<net::BodyStream> body, base::Context ctx)
    : body_(body), reader_([body](char* buf, std::size_t n) { return body->Read(buf, n); }) {
  (void)ctx;
}

Stream::Stream(ByteSource source) : reader_(std::move(source)) {}

Stream::~Stream() { Close(); }

void Stream::Close() {
  if (body_) body_->Close();
}

base::Result<std::string> Stream::nextText(bool keepNull) {
  for (;;) {
    auto e = reader_.next();
    if (!e) return base::Fail(e.error());
    if (e->flags & kEndStream) return base::Fail(endStreamError(e->payload));
    auto v = json::Parse(e->payload);
    if (!v) return base::Fail(streamError(v.error()));
    if (!v->is_object()) {
      return base::Fail(streamError(base::Error(base::Sprintf(
          "json: cannot unmarshal %s into Go value of type lsapi.streamMessage", json::detail::KindName(*v)))));
    }
    std::string_view update = memberText(e->payload, "update");
    if (update.empty()) continue;
    if (update == "null") {
      if (keepNull) return std::string(update);
      continue;
    }
    return std::string(update);
  }
}

base::Result<StateUpdate> Stream::Next() {
  auto text = nextText(false);
  if (!text) return base::Fail(text.error());
  auto u = decodeUpdate(*text);
  if (!u) return base::Fail(streamError(u.error()));
  return u;
}

base::Result<std::string> Stream::NextRaw() { return nextText(true); }

base::Result<std::unique_ptr<Stream>> Client::StreamAgentStateUpdates(const base::Context& ctx,
                                                                      const std::string& conversation,
                                                                      const std::string& subscriber) const {
  if (Token.empty()) return base::Fail(ErrNoToken());
  json::Value request = json::Value::object();
  request["conversationId"] = conversation;
  request["subscriberId"] = subscriber;
  auto payload = json::Marshal(request);
  if (!payload) return base::Fail(payload.error());
  net::Request req;
  req.method = "POST";
  req.url = "http://" + Addr + methodPath("StreamAgentStateUpdates");
  req.header.Set("Content-Type", "application/connect+json");
  req.header.Set("Connect-Protocol-Version", "1");
  req.header.Set("x-codeium-csrf-token", Token);
  req.body = frame(*payload);
  auto opened = http().Open(ctx, req);
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<net::BodyStream> body = std::move(*opened);
  const int status = body->Head().status_code;
  if (status != 200) {
    std::string text;
    char chunk[16384];
    while (text.size() < kMaxErrorBody) {
      auto k = body->Read(chunk, std::min(sizeof chunk, kMaxErrorBody - text.size()));
      if (!k || *k == 0) break;
      text.append(chunk, *k);
    }
    body->Close();
    return base::Fail(responseError(status, text));
  }
  return std::make_unique<Stream>(std::move(body), ctx);
}

base::Result<StateUpdate> Client::Snapshot(const base::Context& ctx, const std::string& conversation,
                                           const std::string& subscriber) const {
  base::Context own = ctx.WithCancel();
  auto stream = StreamAgentStateUpdates(own, conversation, subscriber);
  if (!stream) {
    own.Cancel();
    return base::Fail(stream.error());
  }
  auto update = (*stream)->Next();
  (*stream)->Close();
  stream->reset();
  own.Cancel();
  return update;
}

}  // namespace pellora::lsapi
