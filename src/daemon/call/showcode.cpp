// The `show_code` tool of a call: its definition and its run, which tries
// the walkthrough on screen, then the places the call names or remembers,
// one at a time under one deadline, until one gives an answer.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/call/code.h"
#include "daemon/call/tools.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {

namespace {

// One deadline for the whole run, over all its commands.
constexpr base::Duration kShowCodeLimit = std::chrono::seconds(30);

// A number argument as an int; 0 when it is none or does not fit.
int wholeNumber(const std::string& raw) {
  // The range is checked before the cast, because narrowing first would turn a number that is too
  // large into a different one. 5000000000 does not fit an int and gives 0, the same as when no
  // number was sent.
  std::optional<std::int64_t> n = jsonInt(raw);
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*n);
}

json::Value codeToolProperty(const char* type, const char* description) {
  return json::Value{{"type", type}, {"description", description}};
}

// The place of a session's project, the session named by its label.
std::optional<walk::CodePlace> sessionPlace(Daemon& d, const base::Context& ctx, const brief::RouteCandidate& c) {
  // Empty when the session yields no place; the callers then leave it out of their list without an
  // error.
  return liveSessionCodePlace(d, ctx, c.Cwd, openaiLabel(c));
}

// The searched list: every place's description, in order, each once.
struct searchedList {
  std::vector<std::string> texts;
  void add(const std::string& text) {
    // A linear search over a vector keeps the texts in the order of the search, which the answer
    // and the log line repeat.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
};

// The places tried are told apart by checkout and revision, or repository
// and ref.
std::string placeKey(const walk::CodePlace& p) { return p.Dir + '\0' + p.Rev + '\0' + p.Repo + '\0' + p.Ref; }

// Goes from the nearest source to the widest and returns at the first answer: the walkthrough's
// tour, its repository, then the collected places. A refused project or an unknown session ends
// the run early with an answer of its own. Each miss leaves its description in `searched`, so the
// last reply can say where it looked.
json::Value runShowCode(Daemon& d, const base::Context& ctx, const std::string& conversationID,
                        const liveShowCodeArgs& args) {
  const auto began = std::chrono::steady_clock::now();
  // Outer spaces are cut here, so an argument of blanks counts as not given in the checks below.
  // Line and pull request arrive as raw JSON text and become 0 when unusable.
  const walk::CodeQuery query{base::TrimSpace(args.Code), wholeNumber(args.Line), base::TrimSpace(args.File)};
  const int pr = wholeNumber(args.PR);
  const std::string project = base::TrimSpace(args.Project);
  const std::string session = base::TrimSpace(args.Session);
  // Built once and handed to logf as an argument rather than as part of its format, so a percent
  // sign in the asked words is printed as it stands.
  const std::string logged =
      base::Sprintf("voice-openai: %s show_code(%q): ", conversationID.empty() ? "-" : conversationID, query.Text);

  walk::Resolver& resolver = walkResolver(d);
  std::shared_ptr<liveWalk> live = liveWalkFor(d, conversationID);
  searchedList searched;

  if (live != nullptr) {
    // The code takes the stage: the walkthrough's planning no longer puts
    // its progress over it.
    liveWalkState& walks = liveWalks(d);
    // Marked even when the walkthrough is then skipped because a session or another project was
    // named. This lock is released before the walkthrough's own lock is taken.
    std::lock_guard lock(walks.mu);
    walks.stageTaken[conversationID] = true;
  }
  // A named session skips the walkthrough. A named project skips it too, unless the walkthrough is
  // about that very project.
  if (live != nullptr && session.empty() && (project.empty() || liveWalkIsAbout(d, *live, project))) {
    liveWalk::tourSoFar sofar;
    int stop = 0;
    std::string current;
    base::Time moved;
    {
      // What the search needs is copied under the walkthrough's lock, so that the lock is not held
      // while the resolver runs its commands.
      std::lock_guard lock(live->mu);
      sofar = live->liveTourLocked();
      // A bookmark goes before the current position, and a negative position counts as stop 0.
      stop = live->bookmark ? live->bookmark->stop : std::max(live->cur, 0);
      // `current` stays empty when the stop is not there yet or has no detail.
      if (auto it = live->stops.find(stop); it != live->stops.end() && it->second.Detail != nullptr) {
        current = it->second.Detail->Path;
      }
      moved = live->moved;
    }
    {
      // "That" is the code shown last, unless the walkthrough moved since.
      liveCodeState& memory = liveCode(d);
      std::lock_guard lock(memory.mu);
      // With code shown at 10:05, a walkthrough that last moved at 10:03 leaves that code as
      // "that"; one that moved at 10:07 makes it the file of the stop again.
      if (auto it = memory.last.find(conversationID);
          it != memory.last.end() && !it->second.path.empty() && it->second.at.After(moved)) {
        current = it->second.path;
      }
    }
    walk::CodeFound inTour = walk::FindCodeInTour(sofar.mat.get(), sofar.tour.get(), stop, query);
    searched.add(inTour.Searched);
    // Code found in the tour goes out with an empty place and is remembered so. The collecting of
    // places further down passes over such a memory.
    if (auto answer = liveCodeAnswer(d, conversationID, walk::CodePlace{}, inTour, began, live.get(), sofar.mat.get(),
                                     "walkthrough")) {
      return std::move(*answer);
    }
    if (auto place = liveWalkCodePlace(d, ctx, *live, current, pr)) {
      walk::CodeFound found = resolver.FindCode(ctx, *place, query);
      searched.add(found.Searched);
      if (auto answer = liveCodeAnswer(d, conversationID, *place, found, began, live.get(), sofar.mat.get(),
                                       "walkthrough's repository")) {
        return std::move(*answer);
      }
    }
  }

  // A named project and a named session both go in, project first. Only when neither is named do
  // the guesses from memory and from the words themselves count.
  std::vector<walk::CodePlace> places;
  if (!project.empty()) {
    liveProjectPlace named = liveCodeProjectPlace(d, ctx, project, pr);
    // `place` is dereferenced right after this block, so a result without a refusal must carry
    // one.
    if (named.refusal) {
      json::Value refusal = std::move(*named.refusal);
      d.logf("%sproject %q: %v", logged, project, refusal.value("error", std::string()));
      // Filled only when the walkthrough was searched before the project was refused.
      if (!searched.texts.empty()) refusal["searched"] = searched.texts;
      return refusal;
    }
    places.push_back(std::move(*named.place));
  }
  if (!session.empty()) {
    openaiFound found = openaiFind(d, session, false);
    // This returns before any collected place is searched, so a project named along with an
    // unknown session is not looked into either.
    if (!found.found) {
      json::Value answer{{"found", false},
                         {"error", "There is no session called " + session + "."},
                         {"next",
                          "Ask Tavi which session or project the code is in, then call show_code again "
                          "with it."}};
      if (!found.labels.empty()) answer["sessions"] = found.labels;
      return answer;
    }
    if (auto place = sessionPlace(d, ctx, found.candidate)) places.push_back(std::move(*place));
  }
  if (project.empty() && session.empty()) {
    std::optional<liveCodeShown> last;
    std::string sessionID;
    {
      liveCodeState& memory = liveCode(d);
      std::lock_guard lock(memory.mu);
      // Both memories are copied out under the lock, and read with find so that asking does not
      // create an entry for the conversation.
      if (auto it = memory.last.find(conversationID); it != memory.last.end()) last = it->second;
      if (auto it = memory.session.find(conversationID); it != memory.session.end()) sessionID = it->second;
    }
    if (last && (!last->place.Dir.empty() || !last->place.Repo.empty())) {
      walk::CodePlace place = last->place;
      place.Current = last->path;
      places.push_back(std::move(place));
    }
    if (!sessionID.empty()) {
      // A session that has left the candidates adds nothing, and the search goes on with the other
      // places.
      for (const brief::RouteCandidate& c : d.routeCandidates()) {
        if (c.SessionID != sessionID) continue;
        if (auto place = sessionPlace(d, ctx, c)) places.push_back(std::move(*place));
        break;
      }
    }
    // Words such as "parseConfig in the fixture" can name a project themselves. It is added last,
    // so the remembered places are tried before it.
    if (std::optional<catchup::ProjectRef> named = projectNamedIn(d, query.Text)) {
      walk::CodePlace place;
      place.Dir = named->Dir;
      place.Name = named->Name;
      places.push_back(std::move(place));
    }
  }

  // If the walkthrough was searched, the run goes on to the "not found" answer instead, since
  // there is then something to report.
  if (places.empty() && searched.texts.empty()) {
    d.logf("%snowhere to look", logged);
    return json::Value{{"found", false},
                       {"error", "I don't know which project that code is in."},
                       {"next",
                        "Ask Tavi which project or repository it is in (or which session), in a few words, "
                        "then call show_code again with it as project. Never tell him you can't show "
                        "code."}};
  }

  std::set<std::string> tried;
  for (const walk::CodePlace& place : places) {
    // The name is not part of the key, so one checkout listed under two names is searched once,
    // under the name that came first.
    if (!tried.insert(placeKey(place)).second) continue;
    walk::CodeFound found = resolver.FindCode(ctx, place, query);
    searched.add(found.Searched);
    if (auto answer = liveCodeAnswer(d, conversationID, place, found, began, nullptr, nullptr, "")) {
      return std::move(*answer);
    }
  }

  // `looked_for` must read well in the error sentence, so an empty request gets a phrase in its
  // place.
  const std::string lookedFor = query.Text.empty() ? "the code being talked about" : query.Text;
  d.logf("%snot found in %s (%s)", logged, base::Join(searched.texts, "; "),
         base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)));
  return json::Value{
      {"found", false},
      {"looked_for", lookedFor},
      {"searched", searched.texts},
      {"error", base::Sprintf("Couldn't find %s in %s.", lookedFor, base::Join(searched.texts, " or "))},
      {"next",
       "Tell Tavi in a few words where you looked, and ask him for another name for it, the file it is in, "
       "or which project; then call show_code again. Never tell him you can't show code."}};
}

}  // namespace

// The parameters have no `required` list: a call without arguments is valid and means the code
// being talked about. The property names must match the fields that fill liveShowCodeArgs.
json::Value showCodeTool() {
  json::Value properties = json::Value::object();
  properties["code"] = codeToolProperty(
      "string",
      "What to show, in Tavi's words: a function or file name, \"line 40 of that\", or a description. Empty, or "
      "\"that\", for the code being talked about.");
  properties["project"] =
      codeToolProperty("string",
                       "The project or repository he named, as he said it (\"pellora\", \"sorrelby\", "
                       "\"razovivududizozevu/sorrelby\"). Leave out inside a walkthrough unless he named another one.");
  properties["session"] =
      codeToolProperty("string", "A session he named, when the code is what that session is working on.");
  properties["file"] =
      codeToolProperty("string", "The file, when he picked one of several candidates or named it separately.");
  properties["line"] = codeToolProperty("integer", "A line number he named; leave out otherwise.");
  properties["pr"] =
      codeToolProperty("integer", "A pull request number, to show the code as that pull request has it.");
  return json::Value{
      {"type", "function"},
      {"name", "show_code"},
      {"description",
       "Put some code on Tavi's screen, at any point in the call, with or without a walkthrough: whenever he asks "
       "to see, show, bring up or pull up code, or for more detail on a piece of it (\"show me the setMuted "
       "function\", \"bring up attention\", \"line 40 of that\", \"the part that sends the clear frame\"). It is "
       "shown at once, the named lines lit, and you get its lines, numbered, to explain from. Inside a walkthrough "
       "it looks in the tour's code first, then its repository; otherwise in the project or repository he names "
       "(on this computer, or on GitHub), the session being talked about, or where it last looked. Reads only."},
      {"parameters", json::Value{{"type", "object"}, {"properties", std::move(properties)}}}};
}

json::Value liveShowCode(Daemon& d, const std::string& conversationID, const liveShowCodeArgs& args) {
  // The run's own deadline, tied to no request, released when it returns.
  base::Context ctx = base::Context::Background().WithTimeout(kShowCodeLimit);
  json::Value answer = runShowCode(d, ctx, conversationID, args);
  ctx.Cancel();
  return answer;
}

}  // namespace pellora::daemon
