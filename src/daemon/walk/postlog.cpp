// The post log: every attempt to post a walkthrough draft, in the daemon's
// log, the persona's feed and one JSON line of posts.jsonl in the state
// directory. The file is only ever appended to; the program never reads it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "json/marshal.h"

namespace pellora::daemon {

namespace {

// The record of one attempt, its members in the order of their keys.
json::Value postRecord(const walkDraft& draft, const std::string& via, const std::string& url,
                       const std::optional<base::Error>& err) {
  json::Value r = json::Value::object();
  r["at"] = base::Time::Now().Local().FormatRFC3339();
  if (!draft.comments.empty()) r["comments"] = draft.comments;
  r["draft"] = draft.id;
  if (err) r["error"] = err->Message();
  r["kind"] = draft.kind;
  if (!draft.path.empty()) r["line"] = draft.line;
  if (!draft.path.empty()) r["path"] = draft.path;
  if (draft.pr > 0) r["pr"] = draft.pr;
  r["repo"] = draft.repo;
  if (!draft.session.empty()) r["session"] = draft.session;
  r["target"] = draft.target;
  r["text"] = draft.text;
  if (!draft.title.empty()) r["title"] = draft.title;
  if (!url.empty()) r["url"] = url;
  r["via"] = via;
  return r;
}

}  // namespace

void logPost(Daemon& d, const walkDraft& draft, const std::string& via, const std::string& url,
             const std::optional<base::Error>& err) {
  const std::string noun = draftNoun(draft.kind);
  if (err) {
    d.logf("walk: POST FAILED %s %s to %s by %s: %v", draft.kind, draft.id, draft.target, via, *err);
    d.recordPellora("tool_result", "walk_action", base::Sprintf("Could not post the %s to %s", noun, draft.target),
                    true);
  } else {
    d.logf("walk: POSTED %s %s to %s by %s: %s", draft.kind, draft.id, draft.target, via, url.empty() ? "-" : url);
    d.recordPellora("tool_result", "walk_action", base::Sprintf("Posted the %s to %s %s", noun, draft.target, url),
                    false);
  }
  const std::string path = d.cfg.StateDir + "/posts.jsonl";
  std::string line = json::Marshal(postRecord(draft, via, url, err)).value_or("{}");
  line += '\n';
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    d.logf("walk: could not log the post to %s: %v", path, base::PathError("open", path, errno));
    return;
  }
  // One write of the whole line, so that attempts ending together never
  // mix inside a line; a failed or short write is not reported.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace pellora::daemon
