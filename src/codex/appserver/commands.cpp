// Acting on threads over the app-server: starting, steering and
// interrupting turns, and the one-shot thread commands (compact, review,
// rename, skills). Each holds the client's lock only to take the
// connection and waits at most the call time limit for its reply.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "codex/appserver/internal.h"

namespace pellora::appserver {

namespace {

// An image path wins over text: an Input that has both sends the image alone and its Text is
// dropped. One that has neither still gives a text item, with an empty string.
json::Value inputItems(const std::vector<Input>& input) {
  json::Value items = json::Value::array();
  for (const Input& in : input) {
    if (!in.ImagePath.empty()) {
      items.push_back({{"type", "localImage"}, {"path", in.ImagePath}});
    } else {
      items.push_back({{"type", "text"}, {"text", in.Text}, {"text_elements", json::Value::array()}});
    }
  }
  return items;
}

// The params that "turn/start" and "turn/steer" share, in their order.
json::Value turnParams(const std::string& thread_id, const std::string& client_message_id,
                       const std::vector<Input>& input) {
  json::Value params = json::Value::object();
  params["threadId"] = thread_id;
  // An empty client message id leaves the key out altogether instead of sending an empty string.
  if (!client_message_id.empty()) params["clientUserMessageId"] = client_message_id;
  params["input"] = inputItems(input);
  return params;
}

}  // namespace

// Calls the connection directly instead of going through callCommand, so a failure comes back
// without the method name in front, and a reply that is not an object is no error: member finds
// nothing in it and the result is an empty id.
base::Result<std::string> Client::StartTurn(const base::Context& ctx, const std::string& thread_id,
                                            const std::string& client_message_id, const std::vector<Input>& input) {
  connRef c = currentConn();
  if (!c) return base::Fail(ErrNotConnected());
  json::Value reply;
  if (auto st = c->call(ctx.WithTimeout(opts.CallTimeout), "turn/start", turnParams(thread_id, client_message_id, input),
                        &reply);
      !st) {
    return base::Fail(st.error());
  }
  // Success does not promise an id. A reply with no "turn", or whose "id" is not a string, gives
  // an empty string, which the caller must be ready for.
  const json::Value* turn = member(reply, "turn");
  return turn != nullptr ? strOf(member(*turn, "id")) : std::string();
}

base::Result<std::string> Client::SteerTurn(const base::Context& ctx, const std::string& thread_id,
                                            const std::string& expected_turn_id, const std::string& client_message_id,
                                            const std::vector<Input>& input) {
  connRef c = currentConn();
  if (!c) return base::Fail(ErrNotConnected());
  json::Value params = turnParams(thread_id, client_message_id, input);
  params["expectedTurnId"] = expected_turn_id;
  json::Value reply;
  if (auto st = c->call(ctx.WithTimeout(opts.CallTimeout), "turn/steer", params, &reply); !st) {
    return base::Fail(st.error());
  }
  // The id sits at the top level of this reply, not inside a "turn" object as in StartTurn. A
  // missing or non-string one again becomes an empty string.
  return strOf(member(reply, "turnId"));
}

base::Status Client::InterruptTurn(const base::Context& ctx, const std::string& thread_id,
                                   const std::string& turn_id) {
  // Tested before the connection, so a missing id reports ErrNoActiveTurn even while the client is
  // disconnected.
  if (thread_id.empty() || turn_id.empty()) return base::Fail(ErrNoActiveTurn());
  connRef c = currentConn();
  if (!c) return base::Fail(ErrNotConnected());
  auto st = c->call(ctx.WithTimeout(opts.CallTimeout), "turn/interrupt",
                    {{"threadId", thread_id}, {"turnId", turn_id}}, nullptr);
  if (!st) {
    // A refusal worded by the server is turned into our own sentinel, with the server's text after
    // it. IsErrNoActiveTurn then matches the result, but AsRPCError and IsNoActiveTurn no longer
    // do, because the RPC error is not in the new chain.
    if (IsNoActiveTurn(st.error())) {
      return base::Fail(base::Error::Wrapping(ErrNoActiveTurn().Message() + ": " + st.error().Message(),
                                              ErrNoActiveTurn()));
    }
    return base::Fail(base::Errorf("interrupting turn %s of thread %s: %w", shortID(turn_id), shortID(thread_id),
                                   st.error()));
  }
  logf("codex app-server: interrupted turn %s of thread %s", shortID(turn_id), shortID(thread_id));
  return {};
}

// The common path of the one-shot commands: failures get the method name in front, and *result is
// written only on success.
base::Status Client::callCommand(const base::Context& ctx, const std::string& method, const json::Value& params,
                                 json::Value* result) {
  connRef c = currentConn();
  if (!c) return base::Fail(ErrNotConnected());
  json::Value reply;
  auto st = c->call(ctx.WithTimeout(opts.CallTimeout), method, params, &reply);
  if (!st) return base::Fail(base::Errorf("%s: %w", method, st.error()));
  // conn::call leaves reply null when the answer has no result or a null one, so null passes as
  // success. An array, string or number is refused, even when the caller passed no result pointer.
  if (!reply.is_null() && !reply.is_object()) {
    return base::Fail(base::Errorf("%s: %w", method,
                                   base::Error(base::Sprintf("%s: unreadable result: json: cannot unmarshal %s into "
                                                             "Go value of type struct",
                                                             method, std::string(reply.type_name())))));
  }
  if (result != nullptr) *result = std::move(reply);
  return {};
}

// For commands whose reply carries a turn. It reads the id as StartTurn does, empty if absent, but
// errors carry the method name because they come through callCommand.
base::Result<std::string> Client::turnCall(const base::Context& ctx, const std::string& method,
                                           const json::Value& params) {
  json::Value reply;
  if (auto st = callCommand(ctx, method, params, &reply); !st) return base::Fail(st.error());
  const json::Value* turn = member(reply, "turn");
  return turn != nullptr ? strOf(member(*turn, "id")) : std::string();
}

base::Status Client::CompactThread(const base::Context& ctx, const std::string& thread_id) {
  return callCommand(ctx, "thread/compact/start", {{"threadId", thread_id}}, nullptr);
}

base::Result<std::string> Client::StartReview(const base::Context& ctx, const std::string& thread_id,
                                              const std::string& instructions) {
  std::string trimmed = base::TrimSpace(instructions);
  json::Value target = json::Value::object();
  // Instructions made only of white space count as none. "  " asks for a review of uncommitted
  // changes, while " check locks " becomes a custom review with "check locks".
  if (trimmed.empty()) {
    target["type"] = "uncommittedChanges";
  } else {
    target["type"] = "custom";
    target["instructions"] = trimmed;
  }
  return turnCall(ctx, "review/start", {{"threadId", thread_id}, {"target", target}});
}

// The name goes out as given, neither trimmed nor tested for being empty.
base::Status Client::SetThreadName(const base::Context& ctx, const std::string& thread_id, const std::string& name) {
  return callCommand(ctx, "thread/name/set", {{"threadId", thread_id}, {"name", name}}, nullptr);
}

base::Result<std::vector<Skill>> Client::Skills(const base::Context& ctx, const std::string& cwd) {
  json::Value params = json::Value::object();
  // Without a folder the key is left out and the params stay an empty object.
  if (!cwd.empty()) params["cwds"] = json::Value::array({cwd});
  json::Value reply;
  if (auto st = callCommand(ctx, "skills/list", params, &reply); !st) return base::Fail(st.error());
  std::vector<Skill> out;
  // Paths seen so far, shared by all entries of the reply, so a skill listed under two entries
  // appears once, as its first listing gave it.
  std::set<std::string> paths;
  const json::Value* data = member(reply, "data");
  // A reply without a usable list gives an empty vector, not an error. In the same way, a
  // malformed entry below is skipped and the others are kept.
  if (data == nullptr || !data->is_array()) return out;
  for (const auto& entry : *data) {
    const json::Value* skills = member(entry, "skills");
    if (skills == nullptr || !skills->is_array()) continue;
    for (const auto& sk : *skills) {
      Skill s;
      s.Name = strOf(member(sk, "name"));
      s.Path = strOf(member(sk, "path"));
      // This test comes before the path is recorded, so a nameless skill does not use up its path
      // and a named one with the same path can still be added later. Skills with no path are not
      // checked for duplicates.
      if (s.Name.empty()) continue;
      if (!s.Path.empty() && !paths.insert(s.Path).second) continue;
      std::string iface;
      if (const json::Value* i = member(sk, "interface"); i != nullptr) iface = strOf(member(*i, "shortDescription"));
      // The first non-empty text wins: the interface's short description, then the skill's own
      // short one, then the full description on the next line. An empty string counts as missing.
      s.Description = !iface.empty() ? iface : strOf(member(sk, "shortDescription"));
      if (s.Description.empty()) s.Description = strOf(member(sk, "description"));
      s.Scope = strOf(member(sk, "scope"));
      const json::Value* enabled = member(sk, "enabled");
      // Only a JSON true enables a skill. A missing key or the string "true" leaves it disabled.
      s.Enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
      s.PluginID = strOf(member(sk, "pluginId"));
      out.push_back(std::move(s));
    }
  }
  return out;
}

base::Result<std::string> Client::StartSkillTurn(const base::Context& ctx, const std::string& thread_id,
                                                 const std::string& args, const Skill& skill) {
  // The text item names the skill and the skill item beside it gives its path. For a skill "lint",
  // args " src " makes "$lint src", and blank args make just "$lint".
  std::string text = "$" + skill.Name;
  if (std::string trimmed = base::TrimSpace(args); !trimmed.empty()) text += " " + trimmed;
  json::Value input = json::Value::array();
  input.push_back({{"type", "text"}, {"text", text}, {"text_elements", json::Value::array()}});
  input.push_back({{"type", "skill"}, {"name", skill.Name}, {"path", skill.Path}});
  return turnCall(ctx, "turn/start", {{"threadId", thread_id}, {"input", input}});
}

}  // namespace pellora::appserver
