// Code and pull requests in a voice call: the call's code memory (what
// each call last found and the session it last went into, code.cpp), the
// daemon's repository index and walkthrough resolver with the `find_prs`
// tool (prs.cpp), the catch-up projects the index and the code tools list
// (prs.cpp), and the `show_code` tool: where code lives (codeplaces.cpp),
// the answers for found code (codeanswer.cpp) and the tool's run
// (showcode.cpp). Every function is safe from any thread; no lock is held
// across another component or an outside command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "catchup/glance.h"
#include "daemon/walk/walk.h"
#include "json/fwd.h"
#include "walk/lookup.h"
#include "walk/records.h"
#include "walk/repos.h"
#include "walk/resolve.h"

namespace pellora::daemon {

class Daemon;
struct liveWalk;  // a live walkthrough of a call: walk/livewalk.h

// ----- the call's code memory: code.cpp

// One remembered finding of a call.
struct liveCodeShown {
  walk::CodePlace place;  // all members empty when it was found in the tour on screen
  std::string path;       // the file of the found code
  base::Time at;          // when it was found
};

// The code memory of the voice calls, one per daemon, in memory only.
// Entries are never removed: a new call has a new conversation id. `mu`
// guards both maps and is never held while anything else is called or
// locked.
struct liveCodeState {
  std::mutex mu;
  std::map<std::string, liveCodeShown, std::less<>> last;   // conversation id -> code last found
  std::map<std::string, std::string, std::less<>> session;  // conversation id -> session last gone into
};

// The daemon's code memory, made by the first caller.
liveCodeState& liveCode(Daemon& d);

// ----- repositories and pull requests: prs.cpp (the index and the resolver
// are kept in the walkthrough slot, walk/walk.h)

// The daemon's repository index; its local clones are the directories of
// catchUpProjects.
walk::RepoIndex& repoIndex(Daemon& d);
// The resolver of the call's code and pull-request tools, holding the
// daemon's repository index.
walk::Resolver& walkResolver(Daemon& d);

// The `find_prs` tool definition, built afresh on each call.
json::Value findPRsTool();
// The answer of one `find_prs` call.
json::Value liveFindPRs(Daemon& d, const std::string& conversationID, const std::string& repo, const std::string& words,
                        const std::string& author, const std::string& state);

// The repository of a walkthrough asked for in a call.
struct liveWalkRepo {
  walk::RepoMatch match;
  std::optional<json::Value> answer;  // for the model, when the match needs asking
  bool settled = false;
};
// `alone`: the text is a repository name on its own.
liveWalkRepo liveWalkRepoFor(Daemon& d, const std::string& text, bool alone);

// The projects a catch-up can be about: the repository roots of the known
// projects, one per root, sorted by name; built afresh on each call.
std::vector<catchup::ProjectRef> catchUpProjects(Daemon& d);
// The catch-up project a name as said stands for, or none.
std::optional<catchup::ProjectRef> catchUpProject(Daemon& d, const std::string& name);

// ----- show_code: codeplaces.cpp, codeanswer.cpp, showcode.cpp

// The `show_code` tool definition.
json::Value showCodeTool();

// The arguments of one `show_code` call; `Line` and `PR` are raw JSON
// texts, as the model sends numbers or strings.
struct liveShowCodeArgs {
  std::string Code;
  std::string Project;
  std::string Session;
  std::string File;
  std::string Line;
  std::string PR;
};
json::Value liveShowCode(Daemon& d, const std::string& conversationID, const liveShowCodeArgs& args);

// The live walkthrough of the call, or none.
std::shared_ptr<liveWalk> liveWalkFor(Daemon& d, const std::string& conversationID);
// Whether the walkthrough is about the project as named.
bool liveWalkIsAbout(Daemon& d, liveWalk& live, const std::string& project);
// The place of the walkthrough's own code, or none.
std::optional<walk::CodePlace> liveWalkCodePlace(Daemon& d, const base::Context& ctx, liveWalk& live,
                                                 const std::string& current, int pr);

// A named project's place, or the refusal the model is given instead:
// exactly one of the two is set.
struct liveProjectPlace {
  std::optional<walk::CodePlace> place;
  std::optional<json::Value> refusal;
};
liveProjectPlace liveCodeProjectPlace(Daemon& d, const base::Context& ctx, const std::string& project, int pr);
// The place of a session's project, or none.
std::optional<walk::CodePlace> liveSessionCodePlace(Daemon& d, const base::Context& ctx, const std::string& cwd,
                                                    const std::string& label);
// The last element of a slash-separated path.
std::string filepathBase(std::string_view path);

// The answer for what a finder found in `place`, or none when it is no
// answer and the next place is to be tried.
std::optional<json::Value> liveCodeAnswer(Daemon& d, const std::string& conversationID, const walk::CodePlace& place,
                                          const walk::CodeFound& found, std::chrono::steady_clock::time_point began,
                                          liveWalk* live, const walk::Material* material, std::string_view source);
// How found code is headed on the screen: the place's name, the label
// above the code and the scene's title. `source` as for liveCodeAnswer.
struct liveCodeHeading {
  std::string name, label, title;
};
liveCodeHeading liveCodeHeadingFor(const walk::CodePlace& place, const walk::CodeFound& found,
                                   std::string_view source);
// A stop's code as numbered lines for the model.
std::vector<std::string> liveWalkCode(const walk::Stop& stop);
// A whole number from a raw JSON argument given as a number or a number in
// quotes; none when it is no number.
std::optional<std::int64_t> jsonInt(std::string_view raw);
// The local project whose name the text holds, or none.
std::optional<catchup::ProjectRef> projectNamedIn(Daemon& d, const std::string& text);

}  // namespace pellora::daemon
