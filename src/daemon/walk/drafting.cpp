// Writing a draft at the line on screen: the refusals, the hold, the
// model's text written while the line is located on GitHub, the card and
// the read-back; the owning session of the walked code.
#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "brief/roles.h"
#include "catchup/runner.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/readback.h"
#include "daemon/walk/walk.h"
#include "json/parse.h"
#include "walk/actions.h"
#include "walk/plan.h"

namespace pellora::daemon {

namespace {

// The model's draft and its locating share one limit of their own.
constexpr base::Duration kDraftingLimit = std::chrono::seconds(40);
// The rows around the line a draft sees: this many on either side.
constexpr std::ptrdiff_t kRowsAround = 8;

// Pairs the action a client sends with the kind stored on the draft; refusals, acknowledgement and
// read-back all branch on the kind, not the action.
struct draftKindOf {
  const char* action;
  const char* kind;
};
// A new action needs a row here as well as a branch in walkAction, or draftAtLine leaves its kind
// empty and every kind check falls through to the last case.
constexpr draftKindOf kDraftKinds[] = {{"flag", "comment"}, {"issue", "issue"}, {"ask_session", "ask"}};

std::string acknowledgement(std::string_view kind, int line) {
  if (kind == "comment") return base::Sprintf("Flagging line %d.", line);
  if (kind == "issue") return base::Sprintf("Drafting an issue about line %d.", line);
  return "Writing that up for the session.";
}

// What the subject cannot take, in the persona's words; empty when it can.
std::string refusalFor(std::string_view kind, const walk::Subject& s) {
  // An ask needs a project, because that names the session to look for or the one to start.
  if (kind == "ask" && s.Project.empty()) {
    return "I don't know which project this is, so I can't tell which session to ask.";
  }
  if (kind == "issue" && s.Repo.empty()) {
    return "This code isn't on GitHub that I can see, so there's nowhere to file an issue. I can remember it "
           "instead.";
  }
  // Both conditions matter: the read-back names the repository and the pull request number, and
  // locateDraft queries GitHub with the same two.
  if (kind == "comment" && (s.Kind.value != "pr" || s.Repo.empty())) {
    return "There's no pull request here to comment on. I can make an issue of it instead.";
  }
  return "";
}

// Logs and speaks the refusal and hands the same sentence back, so the caller can return it as its
// own result. draftAtLine calls it before holding the flow, so a refused action leaves the tour
// playing.
std::string refuse(Daemon& d, const std::string& action, const std::string& said) {
  d.logf("walk: %s refused: %s", action, said);
  d.sayAsPellora(said);
  return said;
}

// The project a new session would be started in: the subject's project,
// else the last element of its folder.
std::string newSessionProject(const walk::Subject& s) {
  if (!base::TrimSpace(s.Project).empty()) return s.Project;
  const std::string dir = base::TrimRight(s.Dir, "/");
  // For "/src/widgets/" the trimmed folder has its last slash at 4, so the name starts at 5:
  // "widgets". Without a slash, rfind gives npos and adding 1 wraps to 0, which returns the whole
  // string.
  return dir.substr(dir.rfind('/') + 1);
}

}  // namespace

// Besides building the question, this fills in the draft's target, and for an ask its session or
// project. It therefore has to run before anything that reads the target, such as the log line and
// the feed entry in draftAtLine. Only a comment uses commentLead.
std::string draftReadBack(Daemon& d, walkDraft& draft, const walk::Subject& s, std::string_view commentLead) {
  const std::string text = endSentence(draft.text);
  if (draft.kind == "ask") {
    if (std::optional<brief::RouteCandidate> owner = ownerSession(d, s)) {
      const std::string name = !owner->Name.empty()      ? owner->Name
                               : !owner->Project.empty() ? owner->Project
                                                         : "that session";
      draft.session = owner->SessionID;
      draft.sessionName = name;
      // The fallback name already reads as a phrase; wrapping it too would give "the that session
      // session".
      draft.target = name == "that session" ? name : "the " + name + " session";
      return base::Sprintf("I'll ask %s: %s Send it?", name, text);
    }
    const std::string project = newSessionProject(s);
    // Replaces the project set by writeDraftAt, since this one may have been derived from the
    // folder.
    draft.project = project;
    draft.target = "a new " + project + " session";
    return base::Sprintf("No %s session is running, so I'd start one and ask it: %s Start it?", project, text);
  }
  if (draft.kind == "issue") {
    draft.target = s.Repo;
    // The format adds its own full stop after the title, so one already there is trimmed to avoid
    // two.
    return base::Sprintf("An issue for %s: %s. %s File it?", s.Repo, base::TrimRight(draft.title, "."), text);
  }
  draft.target = base::Sprintf("PR #%d on %s", s.Number, s.Repo);
  // inDiff is also false when the diff could not be read, so a failed lookup is worded like a line
  // outside the change.
  const std::string place =
      draft.inDiff ? base::Sprintf("line %d", draft.line)
                   : base::Sprintf("line %d, which isn't part of the change, so it would go on the file", draft.line);
  return base::Sprintf("%s %s: %s Post it to pull request %d now, or keep it for the review?", commentLead, place,
                       text, s.Number);
}

// Refusals come first, then the hold, the acknowledgement, the writing, the read-back and finally
// the question's registration. Both spoken sentences carry the gen that the hold returned.
std::string draftAtLine(Daemon& d, const std::shared_ptr<walkHost>& h, const std::shared_ptr<flow>& f,
                        const walk::Tour& tour, const protocol::FlowControl& c) {
  std::string kind;
  for (const draftKindOf& k : kDraftKinds) {
    if (c.action == k.action) kind = k.kind;
  }
  const walk::Subject subject = tour.Subject;
  if (std::string no = refusalFor(kind, subject); !no.empty()) return refuse(d, c.action, no);
  std::optional<walkPlace> place = placeFor(d, f, tour, c);
  if (!place || place->line == 0) return refuse(d, c.action, "There's no code on screen to point at yet.");

  auto [wasPlaying, gen] = d.holdForAction(f, c);
  const std::string ack = acknowledgement(kind, place->line);
  // Spoken before the writing starts, because writeDraftAt waits for both the model and GitHub.
  d.sayAboutDraft(f, gen, ack, nullptr);

  walkActs& acts = actsOf(*h);
  auto [draft, fallback] = writeDraftAt(d, *h, kind, base::TrimSpace(c.text), subject, *place);

  const std::string readBack = draftReadBack(d, *draft, subject, "Flagged on");
  // Only now does the draft enter the list, so lookups by id cannot meet it half written. The
  // answer window also starts here, so the time spent drafting does not use it up.
  acts.ask(draft, wasPlaying);
  d.dropHeldPlan();
  json::Value scene = cardOnStop(d, f, *draft, true);
  d.logf("walk: draft %s (%s) at %s:%d for %s, in diff %v, fallback %v: %q", draft->id, kind, draft->path,
         draft->line, draft->target, draft->inDiff, fallback, draft->text);
  d.recordPellora("tool_call", "walk_action",
                  base::Sprintf("Drafted a %s for %s (not posted)", draftNoun(kind), draft->target), false);
  d.flows->broadcastFlow(f);
  d.sayAboutDraft(f, gen, readBack, scene);
  return ack + " " + readBack;
}

// Fills the fields that locateDraft reads before the thread starts. While it runs, the thread
// writes commit, inDiff and permalink, and this side touches other members only, so the draft
// needs no lock.
std::pair<std::shared_ptr<walkDraft>, bool> writeDraftAt(Daemon& d, walkHost& h, const std::string& kind,
                                                         const std::string& said, const walk::Subject& subject,
                                                         const walkPlace& place) {
  std::shared_ptr<walkDraft> draft = actsOf(h).newDraft(kind);
  draft->said = said;
  draft->path = place.stop.Path;
  draft->line = place.line;
  draft->stop = place.stop.N;
  draft->repo = subject.Repo;
  draft->pr = subject.Number;
  draft->project = subject.Project;
  draft->dir = subject.Dir;
  draft->rows = rowsWindow(place.stop.Rows, place.line);

  // The line is located on GitHub while the model writes; both give up at
  // the limit, which the asker's own cancellation does not shorten.
  const base::Context ctx = base::Context::Background().WithTimeout(kDraftingLimit);
  // The context is captured by reference, so the thread must be joined before this function
  // returns.
  std::thread locating([&d, &ctx, draft, subject] { locateDraft(d, ctx, *draft, subject); });
  walk::DraftInput in;
  in.Kind = kind;
  in.Said = said;
  in.Subject = subject.Name;
  in.Repo = subject.Repo;
  in.Path = place.stop.Path;
  in.Line = place.line;
  in.Rows = draft->rows;
  in.Title = place.stop.Title;
  in.Say = place.stop.Say;
  const walk::Draft written = h.planner ? h.planner->Draft(ctx, in) : walk::plainDraft(in);
  locating.join();
  // Cancelling before the join would cut short a lookup that is still running.
  ctx.Cancel();
  draft->title = written.Title;
  draft->text = written.Text;
  return {std::move(draft), written.Fallback};
}

// Best effort: a failed lookup leaves the commit empty or inDiff unset, and the draft is still
// made. The two GitHub calls are independent, so the diff is tried even when the head could not be
// read.
void locateDraft(Daemon& d, const base::Context& ctx, walkDraft& draft, const walk::Subject& subject) {
  if (subject.Kind.value == "pr" && !subject.Repo.empty()) {
    const std::string number = std::to_string(subject.Number);
    catchup::Output head = ghRun(d, ctx, std::nullopt, {"pr", "view", number, "-R", subject.Repo, "--json", "headRefOid"});
    if (head.ok()) {
      auto parsed = json::Parse(head.out);
      if (parsed && parsed->is_object()) {
        auto oid = parsed->find("headRefOid");
        if (oid != parsed->end() && oid->is_string()) draft.commit = oid->get<std::string>();
      }
    } else {
      d.logf("walk: draft %s: the pull request's head: %v", draft.id, *head.err);
    }
    catchup::Output diff = ghRun(d, ctx, std::nullopt, {"pr", "diff", number, "-R", subject.Repo});
    if (diff.ok()) {
      const auto lines = walk::DiffLines(diff.out);
      auto file = lines.find(draft.path);
      draft.inDiff = file != lines.end() && file->second.contains(draft.line);
    } else {
      d.logf("walk: draft %s: the pull request's diff: %v", draft.id, *diff.err);
    }
  } else if (!subject.Dir.empty()) {
    // Outside a pull request the checked-out commit stands in for the head; a failure here is not
    // logged. The output ends in a newline, hence the trim.
    catchup::Output rev = catchup::ExecRunner(ctx, subject.Dir, "git", {"rev-parse", "HEAD"});
    if (rev.ok()) draft.commit = base::TrimSpace(rev.out);
  }
  // Has to follow both branches, as the link is built from the commit; with an empty commit it
  // comes out empty.
  draft.permalink = walk::Permalink(subject.Repo, draft.commit, draft.path, draft.line, 0);
}

std::optional<brief::RouteCandidate> ownerSession(Daemon& d, const walk::Subject& subject) {
  return ownerAmong(d.routeCandidates(), subject);
}

// Picks among live sessions without a host name, matching by folder or by project name regardless
// of case.
std::optional<brief::RouteCandidate> ownerAmong(const std::vector<brief::RouteCandidate>& candidates,
                                                const walk::Subject& subject) {
  std::optional<brief::RouteCandidate> owner;
  for (const brief::RouteCandidate& c : candidates) {
    if (!c.Live || !c.Host.empty()) continue;
    // The added slash keeps "/src/widgetsmore" from matching "/src/widgets".
    const bool inDir = !subject.Dir.empty() && (c.Cwd == subject.Dir || base::HasPrefix(c.Cwd, subject.Dir + "/"));
    // Without the emptiness check, a subject with no project would match every session that has
    // none.
    const bool ofProject = !subject.Project.empty() && base::EqualFold(c.Project, subject.Project);
    if (!inDir && !ofProject) continue;
    // LastActive is an age, so the smaller value is the more recent session; on a tie the earlier
    // candidate stays.
    if (!owner || c.LastActive < owner->LastActive) owner = c;
  }
  return owner;
}

std::vector<walk::Row> rowsWindow(const std::vector<walk::Row>& rows, int line) {
  const auto at = std::find_if(rows.begin(), rows.end(), [&](const walk::Row& r) { return r.New == line; });
  // A line not among the rows gets the first 17, or all of them when there are fewer; empty rows
  // give an empty window.
  if (at == rows.end()) return {rows.begin(), rows.begin() + std::min<std::ptrdiff_t>(rows.size(), 2 * kRowsAround + 1)};
  const std::ptrdiff_t i = at - rows.begin();
  const std::ptrdiff_t from = std::max<std::ptrdiff_t>(0, i - kRowsAround);
  const std::ptrdiff_t to = std::min<std::ptrdiff_t>(rows.size(), i + kRowsAround + 1);
  return {rows.begin() + from, rows.begin() + to};
}

}  // namespace pellora::daemon
