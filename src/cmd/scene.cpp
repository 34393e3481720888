// `pellora plugin`, `scene`, `catchup` and `walk`: front ends of the daemon's
// visual and narrated features. Each makes one request and prints the
// daemon's answer as indented JSON; an answer whose `error` is a text makes
// the exit status 1.
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/runtime.h"
#include "base/strings.h"
#include "client/json.h"
#include "cmd/common.h"
#include "config/config.h"
#include "protocol/scene.h"
#include "scene/samples.h"
#include "scene/scene.h"

namespace pellora::cmd {
namespace {

using std::chrono::seconds;

// A copy of `v` with every object's members ordered by name, as Go writes a
// map.
json::Value sorted(const json::Value& v) {
  // The members pass through a std::map, which iterates in byte order of the names, so
  // {"b":1,"a":2} comes out with "a" first. The recursion does the same for nested objects.
  if (v.is_object()) {
    std::map<std::string, json::Value> members;
    for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = sorted(it.value());
    json::Value out = json::Value::object();
    for (auto& [k, m] : members) out[k] = std::move(m);
    return out;
  }
  // Elements keep their positions, since order in an array carries meaning; only objects inside
  // them are reordered.
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}

// The one request of the daemon-backed commands, with `body` as the text to
// send (empty: none): prints the answer sorted and indented, and ends the
// process with status 1 when its `error` is a text.
base::Status sceneCallText(std::string_view method, std::string_view route, const std::string& body,
                           base::Duration timeout) {
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  auto ctx = base::Context::Background().WithTimeout(timeout);
  auto c = client::Client::New(cfg->SocketPath, timeout);
  json::Value answer;
  std::string text;
  // The answer is taken as text and decoded separately, so that a failed request and an
  // undecodable answer both end in the one check of st below.
  client::Status st = c.Do(ctx, method, route, body, &text);
  if (st) st = client::DecodeAnswer(text, answer);
  if (!st) {
    // An error with an HTTP status means the daemon answered, and that status and its message are
    // reported. Without one, the underlying error is passed on.
    if (st.error().status) return base::Fail(base::Error(statusWithMessage(*st.error().status)));
    return base::Fail(st.error().error);
  }
  // The lookup of `error` below needs an object, so any other JSON value is refused before
  // anything is printed.
  if (!answer.is_object()) return base::Fail("json: cannot unmarshal the answer into a map");
  auto shown = json::Marshal(sorted(answer), json::Indent::kTwoSpaces);
  if (!shown) return base::Fail(shown.error());
  Print(*shown + "\n");
  // An `error` that is missing, null, empty or not a string leaves the exit status at 0.
  if (auto it = answer.find("error"); it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
    // The JSON may still sit in the output buffer, so it is flushed before the process is ended.
    std::fflush(stdout);
    base::ExitProcess(1, seconds(2));
  }
  return {};
}

// Encodes a typed body and leaves the rest to sceneCallText. For NoBody the encoding is dropped at
// compile time and the text stays empty, which means no body.
template <class In = client::NoBody>
base::Status sceneCall(std::string_view method, std::string_view route, const In& body, base::Duration timeout) {
  std::string text;
  if constexpr (!std::is_same_v<In, client::NoBody>) {
    auto encoded = json::Encode(body);
    if (!encoded) return base::Fail(encoded.error());
    text = std::move(*encoded);
  }
  return sceneCallText(method, route, text, timeout);
}

// Whether `s` reads as a decimal integer within the signed 64-bit range.
std::optional<long long> parseInt(std::string_view s) {
  // The characters are checked by hand because strtoll alone would skip leading blanks and accept
  // a number followed by other text. "-7" and "+5" pass; "", "-", " 3" and "1.5" do not.
  if (s.empty()) return std::nullopt;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number. 9223372036854775808, one past the maximum, is refused here.
  errno = 0;
  char* end = nullptr;
  // strtoll needs a terminating null, which a string_view does not promise, hence the copy.
  std::string text(s);
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// The request body of `scene briefing`, sent to /backlog/scene.
struct ItemID {
  std::string item_id;
};
void to_json(json::Value& j, const ItemID& v) {
  json::Writer w(j);
  w.Always("item_id", v.item_id);
}

// The body of POST /scene/show for a scene read from a file: the document's
// text goes as it was written, so that its numbers keep their own text.
std::string showBody(const std::string& sceneText, const std::string& say) {
  // Only `say` is quoted; the scene is spliced in as it is and must already be one complete JSON
  // value. The scene {"a":1.0} with the line hi gives {"scene":{"a":1.0},"say":"hi"}.
  std::string body = "{\"scene\":" + sceneText;
  if (!say.empty()) body += ",\"say\":" + json::Quote(say);
  return body + "}";
}

// `scene samples`: every built-in sample with its summary.
base::Status runSceneSamples() {
  for (const std::string& name : scene::SampleNames()) {
    auto sample = scene::Sample(name);
    Print(base::Sprintf("%-24s %s\n", name, sample ? sample->Summary : ""));
  }
  return {};
}

// `scene check`: "valid", or every problem on a line of its own and exit
// status 1. Works without the daemon.
base::Status checkScene(const json::Value& doc) {
  scene::Problems problems = scene::Validate(doc);
  if (problems.empty()) {
    Print("valid\n");
    return {};
  }
  // The problems are the command's normal output, so they go to standard output instead of being
  // returned as an error, and the exit status is set by hand below.
  Print(base::Join(problems, "\n") + "\n");
  std::fflush(stdout);
  base::ExitProcess(1, seconds(2));
}

// Handles `show`, `check`, `sample` and `samples`. args must not be empty; runScene makes sure of
// that before it calls.
base::Status runSceneShow(const Args& args) {
  const std::string& sub = args[0];
  if (sub == "samples") return runSceneSamples();

  std::string say, target;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The bound keeps ++i inside args. Of several plain words the last becomes the target.
    if (args[i] == "--say" && i + 1 < args.size()) {
      say = args[++i];
    } else {
      target = args[i];
    }
  }
  if (sub == "sample") {
    if (target.empty())
      return base::Fail("usage: pellora scene sample <name> [--say <line>]; pellora scene samples lists them");
    protocol::SceneShowRequest req;
    req.sample = target;
    req.say = say;
    return sceneCall("POST", "/scene/show", req, seconds(30));
  }
  // Only `show` and `check` get this far, and both need a file.
  if (target.empty()) return base::Fail(base::Sprintf("usage: pellora scene %s <file.json>", sub));
  auto data = base::ReadFile(target);
  if (!data) return base::Fail(data.error());
  auto event = scene::ReadEvent(*data);
  if (!event) return base::Fail(event.error());
  // `check` decodes and validates the scene in this process, while `show` sends its text on to the
  // daemon.
  if (sub == "check") {
    auto doc = scene::decode(event->Scene);
    if (!doc) return base::Fail(base::Errorf("not JSON: %w", doc.error()));
    return checkScene(*doc);
  }
  // A line given with --say wins over the one in the file. If both are empty, showBody leaves
  // `say` out.
  return sceneCallText("POST", "/scene/show", showBody(event->Scene, say.empty() ? event->Say : say), seconds(30));
}

}  // namespace

base::Status runPlugin(const Args& args) {
  if (args.empty()) return base::Fail("usage: pellora plugin build|preview|approve|list");
  const std::string& sub = args[0];
  if (sub == "list") return sceneCall("GET", "/plugins", client::NoBody{}, seconds(30));
  if (sub == "build") {
    protocol::PluginBuildRequest req;
    std::vector<std::string> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
      // Words outside --context are joined with spaces, so the request needs no quotes: `build a
      // clock --context desk` gives the request "a clock" and the context "desk".
      if (args[i] == "--context" && i + 1 < args.size()) {
        req.context = args[++i];
      } else {
        words.push_back(args[i]);
      }
    }
    req.request = base::TrimSpace(base::Join(words, " "));
    if (req.request.empty()) return base::Fail("usage: pellora plugin build <request> [--context <text>]");
    return sceneCall("POST", "/plugins/build", req, seconds(900));
  }
  if (sub == "preview" || sub == "approve") {
    if (args.size() != 2) return base::Fail(base::Sprintf("usage: pellora plugin %s <draft>", sub));
    protocol::PluginApproveRequest req;
    req.draft_id = args[1];
    // The route is built from the subcommand, which the condition above limits to two known words;
    // both take the same body.
    return sceneCall("POST", "/plugins/" + sub, req, seconds(30));
  }
  return base::Fail(base::Sprintf("unknown plugin command %q", sub));
}

base::Status runScene(const Args& args) {
  if (args.empty())
    return base::Fail(
        "usage: pellora scene <plugin> [key=value...] [--say <line>] | pellora scene ask <text> | pellora scene "
        "briefing <item id>");
  const std::string& sub = args[0];
  // Built-in words are matched before plugin names, so a plugin called `show` or `ask` cannot be
  // run through this command.
  if (sub == "show" || sub == "check" || sub == "sample" || sub == "samples") return runSceneShow(args);
  if (sub == "briefing") {
    if (args.size() != 2) return base::Fail("usage: pellora scene briefing <item id>");
    return sceneCall("POST", "/backlog/scene", ItemID{args[1]}, seconds(180));
  }
  if (sub == "ask") {
    protocol::SceneAskRequest req;
    req.text = base::Join(std::vector<std::string>(args.begin() + 1, args.end()), " ");
    return sceneCall("POST", "/scene/ask", req, seconds(180));
  }
  protocol::SceneRunRequest req;
  req.plugin = sub;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--say" && i + 1 < args.size()) {
      req.say = args[++i];
      continue;
    }
    // The split is at the first '=', so `q=a=b` sets q to "a=b", and `q=` sets it to an empty
    // text.
    auto eq = args[i].find('=');
    if (eq == std::string::npos) return base::Fail(base::Sprintf("parameters are key=value, not %q", args[i]));
    std::string name = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    // Whole numbers are sent as numbers and the rest as text: count=3 becomes 3, while ratio=1.5
    // stays "1.5". A repeated name keeps its last value.
    if (auto n = parseInt(value)) {
      req.params[name] = *n;
    } else {
      req.params[name] = value;
    }
  }
  return sceneCall("POST", "/scene", req, seconds(120));
}

base::Status runCatchUp(const Args& args) {
  protocol::CatchUpRequest req;
  std::string project;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--item" && i + 1 < args.size()) {
      auto n = parseInt(args[++i]);
      // The upper limit keeps the narrowing to int below from changing the value.
      if (!n || *n < 1 || *n > INT32_MAX) return base::Fail("--item takes a number from 1");
      req.item = static_cast<int>(*n);
    } else {
      // Each word brings a leading space; the trim below removes the first, so `my app` arrives as
      // "my app".
      project += " " + args[i];
    }
  }
  req.project = base::TrimSpace(project);
  return sceneCall("POST", "/catchup", req, seconds(180));
}

base::Status runWalk(const Args& args) {
  // `state` is a subcommand only when it stands alone; `walk state machine` is a request about
  // "state machine".
  if (args.size() == 1 && args[0] == "state") return sceneCall("GET", "/walk/state", client::NoBody{}, seconds(10));
  protocol::WalkRequest req;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--project" && i + 1 < args.size()) {
      req.project = args[++i];
    } else if (args[i] == "--dir" && i + 1 < args.size()) {
      // The daemon runs elsewhere: a folder given relative to here is sent
      // as the absolute path it names.
      req.dir = args[++i];
      // An empty folder is sent on as empty and is not resolved against the current one.
      if (!req.dir.empty()) {
        auto dir = base::Abs(req.dir);
        if (!dir) return base::Fail(dir.error());
        req.dir = *dir;
      }
    } else if (args[i] == "--seconds" && i + 1 < args.size()) {
      auto n = parseInt(args[++i]);
      // 29 is refused and 30 accepted; the upper limit again protects the cast to int.
      if (!n || *n < 30 || *n > INT32_MAX) return base::Fail("--seconds takes a number of seconds, at least 30");
      req.seconds = static_cast<int>(*n);
    } else {
      words.push_back(args[i]);
    }
  }
  req.text = base::TrimSpace(base::Join(words, " "));
  if (req.text.empty())
    return base::Fail("usage: pellora walk <what to walk through> [--project p] [--dir d] [--seconds n]");
  return sceneCall("POST", "/walk", req, seconds(360));
}

}  // namespace pellora::cmd
