// The material of a coding session: the files its agent edited (read from
// the transcript), the commits made since its work began, the diff of those
// files against the state before the first of them, and the whole text of
// the files it created that git does not track yet.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "walk/gather.h"
#include "walk/roles.h"
#include "walk/source.h"
#include "walk/text.h"

namespace pellora::walk {
namespace {

constexpr std::size_t kTranscriptBuffer = std::size_t{256} << 10;
// Limits the commit facts only. The diff's base is still taken from the oldest commit of the whole
// log.
constexpr int kSessionCommits = 15;

bool isEditTool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// The first seven characters of a commit id.
std::string shortHash(const std::string& id) { return id.substr(0, std::min<std::size_t>(id.size(), 7)); }

// The file's lines when it is a regular file of at most kMaxNewFile bytes.
std::optional<std::vector<std::string>> newFileLines(const std::string& full) {
  // The keyword `struct` is needed because a function named stat hides the type's name.
  struct stat st {};
  // A fifo or device would block or never end: only regular files are read.
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Checking the size first avoids loading a huge file. It is checked again after the read because
  // the file may have grown in between.
  if (static_cast<std::size_t>(st.st_size) > kMaxNewFile) return std::nullopt;
  auto content = base::ReadFile(full);
  if (!content || content->size() > kMaxNewFile) return std::nullopt;
  // Trailing newlines are cut so that they don't become empty added rows: "a\n\n" gives one line.
  std::string text = std::move(*content);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return base::Split(text, "\n");
}

}  // namespace

// The returned test keeps a bare pointer into the harness, so the harness must outlive it. With no
// harness, or one without a line filter, every line passes.
LineTest filterOf(const harness::Harness* h) {
  if (h != nullptr) {
    if (const auto* filter = harness::As<harness::LineFilter>(*h)) {
      return [filter](std::string_view line) { return filter->MaybeConversation(line); };
    }
  }
  return [](std::string_view) { return true; };
}

LineTest Gatherer::lineFilterFor(const std::string& path) const {
  return filterOf(Harnesses ? &Harnesses->ForTranscript(path) : nullptr);
}

// The request is the first real user message, whatever its time, while edits count only from
// `since` on. A missing parser or an unreadable file gives an empty result, not an error.
sessionEdits transcriptEdits(const convo::Parser& parse, const LineTest& keep, const std::string& path,
                             const base::Time& since, const std::string& dir) {
  sessionEdits result;
  if (!parse) return result;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return result;
  // Must come before the first read from the stream, as the C library requires.
  std::setvbuf(f, nullptr, _IOFBF, kTranscriptBuffer);
  // getline allocates this buffer and grows it as needed, so one buffer serves all lines and is
  // freed after the loop. `line` points into it and is valid only until the next read.
  char* buf = nullptr;
  std::size_t cap = 0;
  bool haveRequest = false;
  for (ssize_t n; (n = ::getline(&buf, &cap, f)) >= 0;) {
    std::string_view line(buf, static_cast<std::size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The harness's quick test runs before the full parse, so lines it rules out are never parsed
    // as JSON.
    if (line.empty() || (keep && !keep(line))) continue;
    const std::optional<convo::Entry> e = parse(line);
    if (!e || e->IsSidechain) continue;
    if (e->Type == "user" && !haveRequest && e->ToolResults.empty() && !e->Meta && !e->Local) {
      std::string text = base::TrimSpace(base::Join(e->Texts, "\n"));
      // A typed command or an injected block starts with "<".
      if (!text.empty() && !text.starts_with("<")) {
        result.Request = std::move(text);
        haveRequest = true;
      }
    } else if (e->Type == "assistant" && (since.IsZero() || !e->Timestamp.Before(since))) {
      for (const convo::ToolUse& use : e->ToolUses) {
        if (!isEditTool(use.Name)) continue;
        std::string file = use.StringInput("file_path");
        if (file.empty()) file = use.StringInput("notebook_path");
        // Files outside the project come out as "../…" and are skipped. "/p/./sub/../b.go" under
        // "/p" becomes "b.go", so different spellings of one file meet in the set.
        auto rel = base::Rel(dir, file);
        if (!rel || rel->starts_with("..")) continue;
        result.Paths.insert(std::move(*rel));
      }
    }
  }
  std::free(buf);
  std::fclose(f);
  return result;
}

void Gatherer::session(const base::Context& ctx, Material& m) const {
  const Subject& s = m.Subject;
  const sessionEdits edits = transcriptEdits(parserFor(s.Path), lineFilterFor(s.Path), s.Path, s.Since, s.Dir);
  if (!edits.Request.empty()) m.Facts.push_back(Fact{"session", "The session was asked: " + clip(edits.Request, 600)});

  // Stays HEAD when the log fails, when it lists no commits, or when the oldest commit has no
  // parent. The diff then shows only uncommitted changes.
  std::string base = "HEAD";
  if (auto log = git(ctx, s.Dir, {"log", "--since=" + s.Since.FormatRFC3339(), "--format=%H%x09%cI%x09%s"});
      log.ok()) {
    const std::vector<std::string> commits = lines(log.out);
    for (std::size_t i = 0; i < commits.size() && i < kSessionCommits; ++i) {
      // The subject comes last and the split stops at three parts, so tabs inside a subject
      // survive.
      const auto parts = base::SplitN(commits[i], "\t", 3);
      if (parts.size() < 3) continue;
      const auto when = base::ParseRFC3339(parts[1]);
      const base::Time at = when ? *when : base::Time{};
      m.Facts.push_back(Fact{"c:" + shortHash(parts[0]), base::Sprintf("Commit %s, %s: %s", shortHash(parts[0]),
                                                                        at.Local().Format("Jan 2 15:04"), parts[2])});
    }
    if (!commits.empty()) {
      // The log runs from newest to oldest, so the last line is the session's first commit and its
      // parent is the state before the work. A root commit has no parent, which rev-parse reports
      // by failing.
      const std::string oldest = base::SplitN(commits.back(), "\t", 2)[0] + "^";
      if (safeRevision(oldest) && git(ctx, s.Dir, {"rev-parse", "--verify", "--quiet", oldest}).ok()) base = oldest;
    }
  }

  // With a single revision git compares it with the working tree, so uncommitted edits are
  // included. The colour and external diff switches keep a user's git settings from changing the
  // format that is parsed below.
  std::vector<std::string> args = {"diff", "-U6", "--no-color", "--no-ext-diff", "-M", base};
  if (!edits.Paths.empty()) {
    args.push_back("--");
    args.insert(args.end(), edits.Paths.begin(), edits.Paths.end());
  }
  const catchup::Output diff = git(ctx, s.Dir, args);
  if (!diff.ok()) m.Missing.push_back("the changes");
  auto source = std::make_shared<walk::Source>();
  source->Run = Run;
  source->Dir = s.Dir;
  m.Source = source;
  fromDiff(m, diff.out);

  // An edited path missing from the diff is either tracked and back to its old state, gone from
  // disk, or not tracked yet. Only the last kind becomes a unit, as a single hunk in which every
  // line is added.
  for (const std::string& path : edits.Paths) {
    const bool shown = std::any_of(m.Units.begin(), m.Units.end(), [&](const auto& u) { return u->Path == path; });
    if (shown) continue;
    // "--" keeps a path shaped like an option a path.
    if (auto tracked = git(ctx, s.Dir, {"ls-files", "--error-unmatch", "--", path}); tracked.ok() && !tracked.out.empty()) {
      continue;
    }
    const auto text = newFileLines(base::Join(s.Dir, path));
    if (!text) continue;
    fileDiff f;
    f.Path = path;
    f.Status = "new file";
    f.Add = static_cast<int>(text->size());
    std::vector<Row> rows;
    rows.reserve(text->size());
    for (std::size_t i = 0; i < text->size(); ++i) rows.push_back(Row{'+', 0, static_cast<int>(i + 1), (*text)[i]});
    f.Hunks.push_back(std::move(rows));
    addFileDiff(m, f);
  }

  m.Title = "What " + base::TrimPrefix(s.Name, "what ");
  // Commits are counted from the facts, so the number stops at 15 even when the log holds more.
  m.Stats = base::Sprintf("Since %s \u00b7 %s \u00b7 %s \u00b7 +%d \u2212%d", s.Since.Local().Format("Jan 2 15:04"),
                          plural(countCommits(m.Facts), "commit"), plural(static_cast<long long>(m.Units.size()), "file"),
                          sumAdd(m.Units), sumDel(m.Units));
}

}  // namespace pellora::walk
