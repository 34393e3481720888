// Posting one walkthrough draft: the one road by which a confirmed draft
// leaves the daemon. GitHub is reached only through `gh api` (ghRun); a
// request goes to the session that owns the code, or starts a new one.
// The caller sets the draft's state from the result and logs the attempt.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "brief/roles.h"
#include "daemon/attendance/attention.h"
#include "daemon/daemon.h"
#include "daemon/routing/routing.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/walk.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "protocol/session.h"
#include "walk/code.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kPostTimeout = std::chrono::seconds(90);

// The two members of GitHub's answer that posting reads; a reply that does
// not parse leaves them empty.
struct ghCreated {
  int number = 0;
  std::string url;
};

ghCreated readCreated(const std::string& out) {
  ghCreated c;
  auto v = json::Parse(out);
  if (!v || !v->is_object()) return c;
  if (auto n = v->find("number"); n != v->end() && n->is_number_integer()) c.number = n->get<int>();
  if (auto u = v->find("html_url"); u != v->end() && u->is_string()) c.url = u->get<std::string>();
  return c;
}

// Runs `gh` and reads what it created; its error when it failed.
base::Result<ghCreated> ghCreate(Daemon& d, const base::Context& ctx, const std::optional<std::string>& input,
                                 const std::vector<std::string>& args) {
  catchup::Output out = ghRun(d, ctx, input, args);
  if (!out.ok()) return base::Fail(*out.err);
  return readCreated(out.out);
}

// The message for the owning session: the request and where the code is.
std::string askMessage(const walkDraft& draft) {
  std::string msg = draft.text + "\n\nThe code: " + draft.path + " line " + std::to_string(draft.line);
  if (!draft.permalink.empty()) msg += " (" + draft.permalink + ")";
  return msg + ".";
}

base::Result<walkPosted> postAsk(Daemon& d, const base::Context& ctx, const walkDraft& draft) {
  const std::string message = askMessage(draft);
  if (!draft.session.empty()) {
    for (const brief::RouteCandidate& c : d.routeCandidates()) {
      if (c.SessionID != draft.session) continue;
      const std::string answer = d.deliverIntent(c, message);
      // A message queued for the session's next turn will arrive too:
      // calling it a failure would leave the draft open, and a second send
      // would deliver it twice.
      if (!deliveryCounts(answer)) return base::Fail(answer);
      return walkPosted{"", capitalise(answer) + "."};
    }
    return base::Fail(base::Sprintf("the %s session has gone", draft.sessionName));
  }
  protocol::StartSession req;
  req.project = draft.project;
  req.prompt = message;
  protocol::StartSessionStatus st = d.startSession(ctx, req);
  d.recordPellora("tool_result", "deliver", st.spoken, !st.ok);
  if (!st.ok) {
    std::string why = st.spoken;
    if (base::HasSuffix(why, ".")) why.pop_back();
    return base::Fail(why);
  }
  return walkPosted{"", st.spoken};
}

base::Result<walkPosted> postIssue(Daemon& d, const base::Context& ctx, walkHost& h, const walkDraft& draft) {
  std::string body = draft.text + "\n\n";
  if (!draft.permalink.empty()) {
    body += base::Sprintf("%s\n\n", draft.permalink);
  } else {
    body += base::Sprintf("`%s` line %d\n\n", draft.path, draft.line);
  }
  if (!draft.rows.empty()) {
    body += "```" + walk::languageOf(draft.path) + "\n";
    for (const walk::Row& r : draft.rows) {
      if (r.Kind == '-') continue;  // removed by the change
      body += r.Text + "\n";
    }
    body += "```\n\n";
  }
  {
    std::lock_guard lock(h.mu);
    if (h.tour && !h.tour->Subject.Name.empty()) {
      body += base::Sprintf("Raised by Tavi during a walkthrough of %s.\n", h.tour->Subject.Name);
    }
  }
  auto made = ghCreate(d, ctx, std::nullopt,
                       {"api", "-X", "POST", base::Sprintf("repos/%s/issues", draft.repo), "-f",
                        "title=" + draft.title, "-f", "body=" + body});
  if (!made) return base::Fail(made.error());
  const std::string said = made->number > 0 ? base::Sprintf("Filed as issue %d.", made->number) : "Filed it.";
  return walkPosted{made->url, said};
}

base::Result<walkPosted> postComment(Daemon& d, const base::Context& ctx, walkHost& h, walkDraft& draft) {
  if (draft.commit.empty()) locateDraft(d, ctx, draft, h.subject());
  if (draft.commit.empty()) return base::Fail("I could not read the pull request's head commit");
  std::vector<std::string> args = {"api", "-X", "POST", base::Sprintf("repos/%s/pulls/%d/comments", draft.repo, draft.pr),
                                   "-f", "commit_id=" + draft.commit, "-f", "path=" + draft.path};
  if (draft.inDiff) {
    args.insert(args.end(), {"-f", "body=" + draft.text, "-F", "line=" + std::to_string(draft.line), "-f",
                             "side=RIGHT"});
  } else {
    // A line outside the change: the comment goes on the file.
    args.insert(args.end(),
                {"-f", base::Sprintf("body=Line %d: %s", draft.line, draft.text), "-f", "subject_type=file"});
  }
  auto made = ghCreate(d, ctx, std::nullopt, args);
  if (!made) return base::Fail(made.error());
  return walkPosted{made->url, base::Sprintf("Posted on pull request %d.", draft.pr)};
}

// The body of a review or approval: its comments on lines of the change,
// and a summary holding the approval's words and the comments on lines
// outside it. Keys in alphabetical order.
std::string reviewBody(walkHost& h, const walkDraft& draft) {
  json::Value comments = json::Value::array();
  std::vector<std::string> paragraphs;
  for (const std::string& id : draft.comments) {
    std::shared_ptr<walkDraft> found = h.acts->draft(id);
    if (!found) continue;
    walkDraft c;
    {
      std::lock_guard lock(h.acts->mu);
      c = *found;
    }
    if (c.state != kDraftOpen) continue;
    if (!c.inDiff) {
      if (c.kind == "comment") paragraphs.push_back(base::Sprintf("%s line %d: %s", c.path, c.line, c.text));
      continue;
    }
    json::Value one = json::Value::object();
    one["body"] = c.text;
    one["line"] = c.line;
    one["path"] = c.path;
    one["side"] = "RIGHT";
    comments.push_back(std::move(one));
  }
  std::string summary;
  if (draft.kind == "approve" && !base::HasPrefix(draft.text, "Approve")) summary = draft.text;
  if (!paragraphs.empty()) summary = base::TrimSpace(summary + "\n\n" + base::Join(paragraphs, "\n\n"));

  json::Value body = json::Value::object();
  if (!summary.empty()) body["body"] = summary;
  if (!comments.empty()) body["comments"] = std::move(comments);
  if (!draft.commit.empty()) body["commit_id"] = draft.commit;
  body["event"] = draft.kind == "approve" ? "APPROVE" : "COMMENT";
  return json::Marshal(body).value_or("{}");
}

base::Result<walkPosted> postReview(Daemon& d, const base::Context& ctx, walkHost& h, const walkDraft& draft) {
  auto made = ghCreate(d, ctx, reviewBody(h, draft),
                       {"api", "-X", "POST", base::Sprintf("repos/%s/pulls/%d/reviews", draft.repo, draft.pr),
                        "--input", "-"});
  if (!made) return base::Fail(made.error());
  const int listed = static_cast<int>(draft.comments.size());
  if (draft.kind == "approve") {
    const std::string tail = listed == 0 ? "" : ", with " + countWord(listed, "comment");
    return walkPosted{made->url, base::Sprintf("Approved pull request %d%s.", draft.pr, tail)};
  }
  return walkPosted{made->url,
                    base::Sprintf("Posted the review, %s, on pull request %d.", countWord(listed, "comment"), draft.pr)};
}

}  // namespace

base::Result<walkPosted> post(Daemon& d, const base::Context& ctx, walkHost& h, walkDraft& draft) {
  if (draft.kind == "ask") return postAsk(d, ctx, draft);
  if (draft.kind == "issue") return postIssue(d, ctx, h, draft);
  if (draft.kind == "comment") return postComment(d, ctx, h, draft);
  if (draft.kind == "review" || draft.kind == "approve") return postReview(d, ctx, h, draft);
  return base::Fail(base::Sprintf("a %s cannot be posted", draft.kind));
}

std::shared_ptr<walkDraft> takeForPosting(walkActs& acts, std::string_view id) {
  std::shared_ptr<walkDraft> found = acts.draft(id);
  if (!found) return nullptr;
  std::lock_guard lock(acts.mu);
  if (found->state != kDraftOpen || acts.posting.count(found->id)) return nullptr;
  acts.posting.insert(found->id);
  return found;
}

void donePosting(walkActs& acts, const walkDraft& draft) {
  std::lock_guard lock(acts.mu);
  acts.posting.erase(draft.id);
}

bool waitingLocked(const walkActs& acts, const walkDraft& draft) {
  return draft.state == kDraftOpen && acts.posting.count(draft.id) == 0;
}

walkPostDone postMarked(Daemon& d, walkHost& h, const std::shared_ptr<walkDraft>& draft, const std::string& via) {
  walkActs& acts = *h.acts;
  walkDraft sent;
  {
    std::lock_guard lock(acts.mu);
    sent = *draft;
  }
  // Its own limit: a post is not cut short when the one who asked goes.
  base::Context ctx = base::Context::Background().WithTimeout(kPostTimeout);
  walkPostDone done{post(d, ctx, h, sent), {}, {}};
  std::optional<base::Error> err;
  if (!done.posted) err = done.posted.error();
  const std::string url = done.posted ? done.posted->url : "";

  walkDraft logged;
  {
    std::lock_guard lock(acts.mu);
    // What locating found stays, so a later attempt does not locate again.
    draft->commit = sent.commit;
    draft->inDiff = sent.inDiff;
    draft->permalink = sent.permalink;
    if (done.posted) {
      draft->state = kDraftPosted;
      draft->url = url;
      for (const std::string& cid : draft->comments) {
        for (const auto& other : acts.drafts) {
          if (other->id != cid) continue;
          if (other->state == kDraftOpen) {
            other->state = kDraftPosted;
            other->url = url;
          }
          done.carried.push_back(*other);
          break;
        }
      }
      acts.posting.erase(draft->id);
    } else {
      draft->state = kDraftFailed;
      draft->error = err->Message();
    }
    logged = *draft;
  }
  logPost(d, logged, via, url, err);
  if (done.posted) {
    done.draft = std::move(logged);
    return done;
  }
  std::lock_guard lock(acts.mu);
  draft->state = kDraftOpen;  // it can be posted again
  acts.posting.erase(draft->id);
  done.draft = *draft;
  return done;
}

bool postsToRepo(const walkDraft& draft, const std::string& repo) {
  return draft.kind == "ask" || (!draft.repo.empty() && base::EqualFold(draft.repo, repo));
}

std::string postFailure(const walkDraft& draft, const base::Error& err) {
  if (draft.kind == "ask") return capitalise(err.Message()) + ".";
  return base::Sprintf("GitHub wouldn't take it: %s. Nothing was posted; the draft is still here.", ghReason(err));
}

}  // namespace pellora::daemon
