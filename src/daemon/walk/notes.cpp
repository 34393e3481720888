// Notes remembered from a walkthrough: one dated line about the line on
// screen, appended to notes/<project>.md in the state directory. Nothing is
// drafted, read back or held; the folder is 0755, the file 0644, and the
// daemon never reads, trims or rewrites it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "catchup/runner.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/walk/actions.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/readback.h"
#include "walk/actions.h"

namespace pellora::daemon {

namespace {

// How long `git rev-parse HEAD` may take for a note's permalink.
constexpr base::Duration kNoteRevisionTimeout = std::chrono::seconds(5);

}  // namespace

// Maps a project name to its notes file. Slashes, backslashes, colons and control bytes each
// become a dash, so the name stays one path component: "acme/api" gives notes/acme-api.md and not
// a file in a subfolder.
std::string notesPath(Daemon& d, const std::string& project) {
  std::string name;
  name.reserve(project.size() + 3);
  for (char c : project) {
    // The cast matters where char is signed: a UTF-8 byte above 127 would compare as negative and
    // be turned into a dash.
    const bool control = static_cast<unsigned char>(c) < 32;
    name += (c == '/' || c == '\\' || c == ':' || control) ? '-' : c;
  }
  return d.cfg.StateDir + "/notes/" + name + ".md";
}

// Appends `line` as given, so the caller supplies the newline. `path` must contain a slash, since
// everything before the last one is created as the folder.
base::Status appendNote(const std::string& path, const std::string& line) {
  const std::string folder = path.substr(0, path.rfind('/'));
  if (base::Status s = base::MkdirAll(folder, 0755); !s) return s;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Kept before close(), which may change errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return base::Fail(base::PathError("write", path, err));
  // A short write sets no errno, so EIO stands for it. The part already written stays in the file.
  if (static_cast<std::size_t>(n) != line.size()) return base::Fail(base::PathError("write", path, EIO));
  return {};
}

// A project of only spaces counts as missing, and the repository is used next. The result is never
// empty, so notesPath has a name to work with.
std::string noteProject(const walk::Subject& subject) {
  if (!base::TrimSpace(subject.Project).empty()) return subject.Project;
  if (!subject.Repo.empty()) return subject.Repo;
  return "unsorted";
}

// The listener's own words win, then the title of the stop on screen, then the subject's name.
// "make it faster" is noted as "Make it faster", while "getUser returns null" keeps its spelling.
std::string noteWords(std::string_view said, const walk::Stop* onScreen, const walk::Subject& subject) {
  std::string words = base::TrimSpace(said);
  if (words.empty() && onScreen != nullptr) words = onScreen->Title;
  if (words.empty()) words = subject.Name;
  return capitaliseProse(words);
}

// Returns the same sentence it speaks, whether the note was saved or not.
std::string rememberAtLine(Daemon& d, const std::shared_ptr<walkHost>&, const std::shared_ptr<flow>& f,
                           const walk::Tour& tour, const std::string& by, const protocol::FlowControl& c) {
  const walk::Subject& subject = tour.Subject;
  const std::optional<walkPlace> place = placeFor(d, f, tour, c);
  // A place without a positive line counts as nothing on screen: the note is still written, but
  // without path, permalink or the stop's title.
  const bool onScreen = place && place->line > 0;

  const std::string project = noteProject(subject);

  const std::string text = noteWords(c.text, onScreen ? &place->stop : nullptr, subject);
  std::string where;
  if (onScreen) where = base::Sprintf("%s line %d", place->stop.Path, place->line);

  std::string commit;
  // If git fails or runs out of time, the commit stays empty and the note is written all the same.
  if (!subject.Dir.empty()) {
    base::Context ctx = base::Context::Background().WithTimeout(kNoteRevisionTimeout);
    catchup::Output head = catchup::ExecRunner(ctx, subject.Dir, "git", {"rev-parse", "HEAD"});
    if (head.ok()) commit = base::TrimSpace(head.out);
  }
  std::string permalink;
  if (onScreen && subject.Kind != walk::Kind("pr")) {
    permalink = walk::Permalink(subject.Repo, commit, place->stop.Path, place->line, 0);
  }

  std::string line = base::Sprintf("- %s: %s", base::Time::Now().Local().Format("2006-01-02 15:04"), text);
  if (!where.empty()) {
    line += " (" + where;
    if (!permalink.empty()) line += ", " + permalink;
    line += ")";
  }
  line += base::Sprintf(" [walkthrough of %s]", subject.Name);
  line += '\n';

  const std::string path = notesPath(d, project);
  // Returning here keeps a failed note from being recorded as noted below.
  if (base::Status s = appendNote(path, line); !s) {
    d.logf("walk: note for %s: %v", project, s.error());
    const std::string said = "I couldn't save that note.";
    d.sayAsPellora(said);
    return said;
  }
  d.logf("walk: noted for %s by %s in %s: %q", project, by, path, base::TrimSpace(line));
  d.recordPellora("tool_result", "walk_action", "Noted for " + project + ": " + text, false);
  const std::string said = base::Sprintf("Noted for %s.", project);
  d.sayAsPellora(said);
  return said;
}

}  // namespace pellora::daemon
