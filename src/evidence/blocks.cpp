// The piece makers and their scene blocks: sent files, a test run, a
// snippet, the task list, subagents, the changed passage and files, and
// pull requests and issues. A block function only reads what its piece
// kept when it was made.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "walk/code.h"

#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// Once inlined here, GCC takes a field of stb's PNG reader for possibly
// unset (a false alarm of the optimised builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace pellora::evidence {
namespace {

// Only the last four files of a turn are shown. filePiece drops the older ones from the front
// before it sorts them into pictures and others.
constexpr std::size_t kMaxFiles = 4;
// Limits both the failed tests of testsPiece and the failed CI checks of prPiece. It caps rows
// only; the counts in the text still cover every failure.
constexpr std::size_t kMaxFailedRows = 6;
// Rows that checklist draws before it folds the rest into one "and N more" note. The note comes on
// top of these, so a list has at most nine items.
constexpr std::size_t kChecklistRows = 8;
// Files shown in the tree of editsPiece. The total in its line still counts every edit.
constexpr std::size_t kTreeRows = 12;
// Counts every line of a hunk, context included. A longer hunk is not cut; diffPiece goes on to
// the next edit instead.
constexpr std::size_t kMaxHunk = 40;
// 4 MiB, that is 4194304 bytes. A file of exactly this size is still read.
constexpr std::int64_t kMaxDiffFile = std::int64_t{4} << 20;
// Enough of a picture's file for its header: JPEG's size marker may follow
// metadata of up to 64 KiB per segment.
constexpr std::size_t kHeaderBytes = 256 << 10;

// prPiece and issuePiece put this in the hint when the repository was guessed. It stays out of the
// line itself.
const char* const kGuessedHint =
    " (found by its number alone in the session's own repository, so it may be a different one)";

// One picture to show.
struct shown {
  // A path under /uploads/. For a video it names the still, not the video file.
  std::string src;
  std::string caption;
  std::string name;
  // Height over width, as Builder::aspect gives it. 0 means unknown, and the image node then
  // carries no aspect at all.
  double aspect = 0;
  bool video = false;
};

// The sign before the deletions is the typographic minus (U+2212), not a hyphen, so code that
// compares or searches this text must use the same character. For 12 and 3 it gives "+12 −3".
std::string change(std::int64_t add, std::int64_t del) { return base::Sprintf("+%d −%d", add, del); }

// Keys keep the order in which they are set, here and in the nodes below. The tests compare whole
// dumps, so moving an assignment changes the output.
json::Value tag(const std::string& text, const char* tone) {
  json::Value t = json::Value::object();
  t["text"] = text;
  t["tone"] = tone;
  return t;
}

json::Value ref(const char* kind, const std::string& id, const std::string& url) {
  json::Value r = json::Value::object();
  r["kind"] = kind;
  r["id"] = id;
  r["url"] = url;
  return r;
}

// Pictures get here too: filePiece lists HEIC and HEIF files as rows, and those are tagged
// "image". A video is tagged here when no still could be had for it.
std::string fileTag(const std::string& mediaType) {
  if (mediaType.starts_with("video/")) return "video";
  if (mediaType == "application/pdf") return "pdf";
  if (mediaType.starts_with("image/")) return "image";
  return "file";
}

// Lines of a passage for a hunk: closing line feeds dropped, then split.
std::vector<std::string> passageLines(std::string_view text, bool emptyIsOneLine) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // An empty old side has no lines, so a file written whole shows only added lines. An empty new
  // side counts as one blank line: replacing "a\nb" by nothing gives "-a", "-b" and "+". Text made
  // only of line feeds counts as empty too.
  if (text.empty()) return emptyIsOneLine ? std::vector<std::string>{""} : std::vector<std::string>{};
  return base::Split(text, "\n");
}

}  // namespace

// Shared by the task list, the agents and an issue's boxes. It calls row before it returns and
// never keeps it, so callers may pass a lambda that holds references. row is called only for the
// rows drawn, at most kChecklistRows of them.
json::Value checklist(const std::string& id, const std::string& eyebrow, std::size_t count,
                      const std::function<json::Value(std::size_t)>& row) {
  json::Value items = json::Value::array();
  for (std::size_t i = 0; i < count && i < kChecklistRows; ++i) {
    json::Value r = row(i);
    // Set after row has filled in its own keys, so the id comes last in the output and replaces
    // any id row may have set. Numbering starts at 1.
    r["id"] = base::Sprintf("%s-%d", id, i + 1);
    items.push_back(std::move(r));
  }
  // Eleven entries give eight rows and "and 3 more"; exactly eight give no note.
  if (count > kChecklistRows) {
    json::Value more = json::Value::object();
    more["id"] = id + "-more";
    more["note"] = base::Sprintf("and %d more", count - kChecklistRows);
    items.push_back(std::move(more));
  }
  json::Value node = json::Value::object();
  node["type"] = "checklist";
  node["id"] = id;
  node["eyebrow"] = clip(eyebrow, 80);
  node["items"] = std::move(items);
  return node;
}

// Reads the start of an upload and lets stb_image parse just the header, without decoding the
// picture. Every failure answers 0: no uploads folder, a file that won't open, a format not
// compiled in above, or a shape out of range.
double Builder::aspect(const std::string& name) const {
  if (Uploads.empty()) return 0;
  // O_CLOEXEC keeps the descriptor from passing to a program that another thread may start
  // meanwhile.
  int fd = ::open(base::Join(Uploads, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string head(kHeaderBytes, '\0');
  std::size_t got = 0;
  // A single read may return fewer bytes than asked for, so it goes on until the buffer is full or
  // the file ends.
  while (got < head.size()) {
    ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    // A signal that interrupts the read is no error; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file, or on an error, the parser gets what has come so far. For a small
    // picture that is the whole file.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  int w = 0, h = 0, comp = 0;
  // Only the bytes actually read are passed, not the zero padding behind them. A height of 0
  // passes this test but gives a ratio of 0, which the range check below turns down.
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(head.data()), static_cast<int>(got), &w, &h, &comp) ||
      w <= 0 || h < 0) {
    return 0;
  }
  // Without the cast this would be an integer division, and 800 over 1200 would be 0.
  const double a = static_cast<double>(h) / w;
  // Both ends count as valid: 1000 high by 100 wide gives 10 and is kept, while 2000 by 100 gives
  // 20 and is answered as unknown.
  if (a < 0.1 || a > 10) return 0;
  // Cut, not rounded, to three decimals: 800 / 1200 becomes 0.666, not 0.667.
  return std::trunc(a * 1000) / 1000;
}

// Splits the sent files into pictures, which are drawn, and others, which become rows of a list.
// The pictures are measured here, once, so the block function needs no file access and works on
// copies of both lists.
std::optional<piece> Builder::filePiece(const turn& t) const {
  std::vector<protocol::SentFileNote> files = sentFiles(t);
  if (files.empty()) return std::nullopt;
  // The size check must come first, since with fewer than four files the end of the range would
  // lie before its beginning. With five files just the first is erased.
  if (files.size() > kMaxFiles) files.erase(files.begin(), files.end() - kMaxFiles);

  std::vector<shown> pictures;
  std::vector<protocol::SentFileNote> others;
  std::vector<std::string> names;
  for (const protocol::SentFileNote& f : files) {
    // Collected before the files are sorted, so the line names them in the order they were sent.
    names.push_back(f.name);
    const std::string& type = f.media_type;
    // HEIC and HEIF files are not drawn as images; they fall through to the list below.
    if (type.starts_with("image/") && type != "image/heic" && type != "image/heif") {
      pictures.push_back({.src = "/uploads/" + f.upload,
                          .caption = f.caption,
                          .name = f.name,
                          .aspect = aspect(f.upload),
                          .video = false});
      continue;
    }
    // A video needs a still to be drawn. When no Poster is set, or it answers an empty name, the
    // video goes on to the list.
    if (type.starts_with("video/") && Poster) {
      if (std::string still = Poster(f.upload); !still.empty()) {
        // The aspect is measured on the still, because aspect reads only picture formats, while
        // the name and caption remain the video's.
        pictures.push_back(
            {.src = "/uploads/" + still, .caption = f.caption, .name = f.name, .aspect = aspect(still), .video = true});
        continue;
      }
    }
    others.push_back(f);
  }

  piece p;
  p.kind = "file";
  p.weight = 80;
  p.line = "sent " + base::Join(names, ", ");
  // A caption is added only when there is one file; with several it would not be clear which one
  // it belongs to. The captions still appear in the block.
  if (files.size() == 1 && !files[0].caption.empty()) p.line += " (" + clip(files[0].caption, 140) + ")";
  // The lists are captured by value because the function runs later, when the locals of filePiece
  // are gone.
  p.block = [pictures, others](const std::string& id) {
    json::Value nodes = json::Value::array();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const shown& s = pictures[i];
      json::Value img = json::Value::object();
      img["type"] = "image";
      img["id"] = base::Sprintf("%s-img%d", id, i + 1);
      img["src"] = s.src;
      img["eyebrow"] = clip((s.video ? "Demo · " : "Sent · ") + s.name, 80);
      if (!s.caption.empty()) img["caption"] = clip(s.caption, 300);
      // An unknown aspect is left out rather than written as 0.
      if (s.aspect > 0) img["aspect"] = s.aspect;
      nodes.push_back(std::move(img));
    }
    if (!others.empty()) {
      json::Value items = json::Value::array();
      for (std::size_t i = 0; i < others.size(); ++i) {
        const protocol::SentFileNote& f = others[i];
        json::Value row = json::Value::object();
        row["id"] = base::Sprintf("%s-f%d", id, i + 1);
        row["title"] = clip(f.name, 300);
        row["tag"] = fileTag(f.media_type);
        row["ref"] = ref("upload", f.upload, "/uploads/" + f.upload);
        if (!f.caption.empty()) row["detail"] = clip(f.caption, 600);
        items.push_back(std::move(row));
      }
      json::Value list = json::Value::object();
      list["type"] = "list";
      list["id"] = id + "-files";
      list["eyebrow"] = "Sent";
      list["items"] = std::move(items);
      nodes.push_back(std::move(list));
    }
    // A lone node is returned without a stack around it, and it keeps its own id, such as
    // "e1-img1" or "e1-files", not the bare id. There is always at least one node, because each
    // file went into one of the two lists.
    if (nodes.size() == 1) return nodes[0];
    json::Value stack = json::Value::object();
    stack["type"] = "stack";
    stack["id"] = id;
    stack["spacing"] = 10;
    stack["children"] = std::move(nodes);
    return stack;
  };
  return p;
}

// A failed run weighs more than a passed one and is marked as a failure. The line names a few
// failing tests, while the block shows the summary and then the failed rows.
std::optional<piece> testsPiece(const testRun& run) {
  piece p;
  p.kind = "tests";
  p.weight = run.Failed ? 85 : 70;
  p.failure = run.Failed;
  p.line = base::Sprintf("%s %s: %s", run.Runner, run.Failed ? "failed" : "passed", run.Summary);
  // The rows of a go test run are packages rather than tests, so the line leaves them out, as it
  // does for any runner that starts with "make". The block still lists them.
  if (run.Runner != "go test" && !run.Runner.starts_with("make")) {
    std::vector<std::string> failing;
    for (const testLine& r : run.Rows) {
      if (failing.size() == 3) break;
      // The same name may fail more than once, and the search keeps it from filling more than one
      // of the three places.
      if (!r.Passed && std::find(failing.begin(), failing.end(), r.Name) == failing.end()) failing.push_back(r.Name);
    }
    if (!failing.empty()) p.line += "; failing: " + base::Join(failing, ", ");
  }
  p.block = [run](const std::string& id) {
    json::Value items = json::Value::array();
    json::Value sum = json::Value::object();
    // The summary is always the first item, so even a run without any rows gives a checklist with
    // something in it.
    sum["id"] = id + "-sum";
    sum["title"] = clip(run.Summary, 300);
    sum["checked"] = !run.Failed;
    sum["tone"] = run.Failed ? "red" : "green";
    items.push_back(std::move(sum));
    std::size_t shownRows = 0;
    for (const testLine& r : run.Rows) {
      // Passed rows are skipped before the limit is checked, so they use up neither the limit nor
      // a number: the ids run from r1 to at most r6 without gaps.
      if (r.Passed) continue;
      if (shownRows == kMaxFailedRows) break;
      json::Value row = json::Value::object();
      row["id"] = base::Sprintf("%s-r%d", id, ++shownRows);
      row["title"] = clip(r.Name, 300);
      row["checked"] = false;
      row["tone"] = "red";
      row["detail"] = clip(r.Detail, 600);
      items.push_back(std::move(row));
    }
    json::Value node = json::Value::object();
    node["type"] = "checklist";
    node["id"] = id;
    node["eyebrow"] = clip("Tests · " + run.Runner, 80);
    node["items"] = std::move(items);
    return node;
  };
  return p;
}

std::optional<piece> snippetPiece(const snippet& s) {
  piece p;
  // Without a line feed, find answers npos and substr then takes the whole source.
  const std::string first = s.Source.substr(0, s.Source.find('\n'));
  p.kind = s.Shell ? "command" : "code";
  p.weight = s.Shell ? 75 : 50;
  p.line = (s.Shell ? "a command it gave you to run: " : "code it wrote out for you: ") + clip(first, 120);
  p.block = [s](const std::string& id) {
    json::Value node = json::Value::object();
    // A command becomes a stack of a small heading and monospaced text, other code a single code
    // node. Both carry the full source; only the line is cut to its first line.
    if (s.Shell) {
      json::Value eyebrow = json::Value::object();
      eyebrow["type"] = "text";
      eyebrow["id"] = id + "-eyebrow";
      eyebrow["text"] = "To run";
      eyebrow["role"] = "eyebrow";
      json::Value cmd = json::Value::object();
      cmd["type"] = "text";
      cmd["id"] = id + "-cmd";
      cmd["text"] = s.Source;
      cmd["role"] = "mono";
      cmd["lines"] = 15;
      node["type"] = "stack";
      node["id"] = id;
      node["spacing"] = 6;
      node["children"] = json::Value::array({std::move(eyebrow), std::move(cmd)});
      return node;
    }
    node["type"] = "code";
    node["id"] = id;
    node["eyebrow"] = "From the session";
    node["first_line"] = 1;
    node["source"] = s.Source;
    node["wrap"] = true;
    // The key is absent when the language is not known, instead of holding an empty string.
    if (!s.Lang.empty()) node["language"] = s.Lang;
    return node;
  };
  return p;
}

// The count is taken once and kept with a copy of the tasks, so the line and the block agree even
// if the session's list changes in between.
std::optional<piece> tasksPiece(const std::vector<task>& tasks) {
  const auto done = std::count_if(tasks.begin(), tasks.end(), [](const task& k) { return k.Status == "completed"; });
  piece p;
  p.kind = "tasks";
  p.weight = 60;
  p.line = base::Sprintf("the session's task list, %d of %d done", done, tasks.size());
  p.block = [tasks, done](const std::string& id) {
    // The row lambda refers to the copy held by the block function, which outlives the call to
    // checklist.
    return checklist(id, base::Sprintf("Where it stands · %d of %d done", done, tasks.size()), tasks.size(),
                     [&tasks](std::size_t i) {
                       json::Value row = json::Value::object();
                       row["title"] = clip(tasks[i].Text, 300);
                       // Only "completed" ticks a row. "in_progress" gets the amber tag, and any
                       // other status is a plain unticked row.
                       row["checked"] = tasks[i].Status == "completed";
                       if (tasks[i].Status == "in_progress") {
                         row["tone"] = "amber";
                         row["tag"] = "now";
                       }
                       return row;
                     });
  };
  return p;
}

// Works like tasksPiece, but with three outcomes for a row. The line mentions running agents only
// if there are any, while the eyebrow gives the number even when it is 0.
std::optional<piece> agentsPiece(const std::vector<agent>& agents) {
  const auto running = std::count_if(agents.begin(), agents.end(), [](const agent& a) { return a.Running; });
  piece p;
  p.kind = "agents";
  p.weight = 55;
  p.line = plural(static_cast<std::int64_t>(agents.size()), "agent") + " started";
  if (running > 0) p.line += base::Sprintf(", %d still running", running);
  p.block = [agents, running](const std::string& id) {
    return checklist(id, base::Sprintf("Agents · %d running", running), agents.size(), [&agents](std::size_t i) {
      const agent& a = agents[i];
      json::Value row = json::Value::object();
      row["title"] = clip(a.Description, 300);
      // Running is asked first, so an agent marked both running and failed is shown as running.
      if (a.Running) {
        row["checked"] = false;
        row["tone"] = "amber";
        row["tag"] = "running";
      } else if (a.Failed) {
        row["checked"] = false;
        row["tone"] = "red";
        row["tag"] = "failed";
      } else {
        row["checked"] = true;
      }
      return row;
    });
  };
  return p;
}

// Strips the lines both texts share at the start and at the end, and shows all that lies between
// as removed, then added. Up to two shared lines stay on each side as context. It looks for no
// matches inside the middle: a line both keep there appears once with "-" and once with "+".
hunkLines hunk(std::string_view oldText, std::string_view newText) {
  const std::vector<std::string> older = passageLines(oldText, false);
  const std::vector<std::string> newer = passageLines(newText, true);
  std::size_t head = 0;
  while (head < older.size() && head < newer.size() && older[head] == newer[head]) ++head;
  // The tail may only use lines the head has not taken. For "a" against "a\na" the head takes the
  // one old line, so the tail stays 0 and the result is " a", "+a"; without the limit a line would
  // be counted twice.
  std::size_t tail = 0;
  while (tail < older.size() - head && tail < newer.size() - head &&
         older[older.size() - 1 - tail] == newer[newer.size() - 1 - tail]) {
    ++tail;
  }
  hunkLines h;
  h.first = head > 2 ? head - 2 : 0;
  for (std::size_t i = h.first; i < head; ++i) h.lines.push_back(" " + newer[i]);
  for (std::size_t i = head; i < older.size() - tail; ++i) h.lines.push_back("-" + older[i]);
  for (std::size_t i = head; i < newer.size() - tail; ++i) h.lines.push_back("+" + newer[i]);
  // Begins right behind the changed lines. With no shared tail it begins at the end and adds
  // nothing.
  for (std::size_t i = newer.size() - tail; i < newer.size() && i < newer.size() - tail + 2; ++i) {
    h.lines.push_back(" " + newer[i]);
  }
  return h;
}

// Returns the first edit in the given order that can be found in its file and fits, and nothing if
// none does. Each check that fails passes on to the next edit. The file supplies only the line
// number; the shown text comes from the edit itself.
std::optional<piece> diffPiece(const std::vector<edit>& edits) {
  for (const edit& e : edits) {
    // Only removing text leaves nothing to find in the file.
    if (e.NewText.empty()) continue;
    // A path the tool was given relative to a folder not known is not read.
    if (!base::IsAbs(e.Abs)) continue;
    // Asked before the file is opened, because reading a pipe could block for good and a huge file
    // would be loaded whole.
    auto info = base::Stat(e.Abs);
    if (!info || !info->is_regular || info->size > kMaxDiffFile) continue;
    auto content = base::ReadFile(e.Abs);
    // The size is checked again on what was read, since the file may have grown after the Stat.
    if (!content || static_cast<std::int64_t>(content->size()) > kMaxDiffFile) continue;
    // If the passage occurs several times, the first place is taken. If it is gone, because the
    // file changed again later, the edit is passed over.
    const std::size_t at = content->find(e.NewText);
    if (at == std::string::npos) continue;
    // The line feeds before the match, which is the zero-based index of the line the passage
    // begins on.
    const auto before = std::count(content->begin(), content->begin() + static_cast<std::ptrdiff_t>(at), '\n');
    hunkLines h = hunk(e.OldText, e.NewText);
    if (h.lines.empty() || h.lines.size() > kMaxHunk) continue;
    std::int64_t add = 0, del = 0;
    for (const std::string& l : h.lines) {
      // Every line of a hunk starts with its mark, so l[0] exists even for a blank line of text.
      // These counts are the lines shown and may differ from the Add and Del of the edit.
      if (l[0] == '+') ++add;
      if (l[0] == '-') ++del;
    }
    // Happens when the two texts differ only in closing line feeds: the hunk is then all context.
    if (add + del == 0) continue;

    piece p;
    p.kind = "diff";
    p.weight = 50;
    p.line = base::Sprintf("a change to %s, %s", e.Path, change(add, del));
    // Adds the lines before the passage, the lines of it that are skipped, and 1 because line
    // numbers start there. With 3 lines before and first at 7, it is 11.
    const std::int64_t firstLine = static_cast<std::int64_t>(before) + static_cast<std::int64_t>(h.first) + 1;
    p.block = [path = e.Path, add, del, firstLine, source = base::Join(h.lines, "\n")](const std::string& id) {
      json::Value node = json::Value::object();
      node["type"] = "diff";
      node["id"] = id;
      node["path"] = clip(path, 300);
      node["status"] = "modified";
      node["change"] = change(add, del);
      node["first_line"] = firstLine;
      node["source"] = source;
      node["wrap"] = true;
      if (std::string lang = walk::languageOf(path); !lang.empty()) node["language"] = lang;
      return node;
    };
    return p;
  }
  return std::nullopt;
}

// The sums run over all edits, also those beyond the rows of the tree, so the rows need not add up
// to the total.
std::optional<piece> editsPiece(const std::vector<edit>& edits, const std::string& project) {
  if (edits.empty()) return std::nullopt;
  std::int64_t add = 0, del = 0;
  for (const edit& e : edits) {
    add += e.Add;
    del += e.Del;
  }
  piece p;
  p.kind = "edits";
  p.weight = 45;
  p.line =
      base::Sprintf("changed %s, about %s", plural(static_cast<std::int64_t>(edits.size()), "file"), change(add, del));
  p.block = [edits, project](const std::string& id) {
    json::Value files = json::Value::array();
    for (std::size_t i = 0; i < edits.size() && i < kTreeRows; ++i) {
      const edit& e = edits[i];
      json::Value row = json::Value::object();
      row["id"] = base::Sprintf("%s-%d", id, i + 1);
      row["path"] = clip(e.Path, 300);
      row["status"] = e.Created ? "added" : "modified";
      // Left out when both counts are 0, so such a file shows only its path and status.
      if (e.Add + e.Del > 0) row["change"] = change(e.Add, e.Del);
      files.push_back(std::move(row));
    }
    json::Value node = json::Value::object();
    node["type"] = "filetree";
    node["id"] = id;
    node["eyebrow"] = "Changed this turn";
    node["files"] = std::move(files);
    if (!project.empty()) node["root"] = clip(project, 80);
    return node;
  };
  return p;
}

// Counts the checks once and uses the counts for the line, the weight, the failure mark and the
// block, so these cannot disagree.
std::optional<piece> prPiece(const pullRequest& pr) {
  std::int64_t failed = 0, pending = 0;
  for (const check& c : pr.Checks) {
    // The comparison adds 1 or 0.
    failed += c.Conclusion == "failure";
    pending += c.Conclusion == "pending";
  }
  // Draft matters only while the request is open; a closed or merged one shows that state even if
  // the flag is still set.
  const std::string state = pr.Draft && pr.State == "open" ? "draft" : pr.State;
  piece p;
  p.kind = "pr";
  p.line = base::Sprintf("pull request %s#%d \"%s\", %s, %s", pr.Repo, pr.Number, pr.Title, state,
                         change(pr.Additions, pr.Deletions));
  // A failure outranks a check still running. With neither, all counts as passing, including
  // conclusions such as "skipped". Without checks nothing is said. The tags in the block follow
  // the same order.
  if (failed > 0) {
    p.line += base::Sprintf(", %d checks failing", failed);
  } else if (pending > 0) {
    p.line += ", checks running";
  } else if (!pr.Checks.empty()) {
    p.line += ", checks passing";
  }
  p.weight = failed > 0 ? 85 : 65;
  p.failure = failed > 0;
  // A guessed repository takes the mark away even when the request was named.
  p.named = pr.Named && !pr.Guessed;
  if (pr.Guessed) p.hint = kGuessedHint;
  p.block = [pr, state, failed, pending](const std::string& id) {
    json::Value tags = json::Value::array();
    // Any state other than the three listed, "open" among them, takes the accent tone.
    tags.push_back(tag(state, state == "draft"    ? "neutral"
                              : state == "closed" ? "red"
                              : state == "merged" ? "green"
                                                  : "accent"));
    if (failed > 0) {
      tags.push_back(tag(base::Sprintf("%d failing", failed), "red"));
    } else if (pending > 0) {
      tags.push_back(tag("checks running", "amber"));
    } else if (!pr.Checks.empty()) {
      tags.push_back(tag("checks pass", "green"));
    }
    const std::size_t slash = pr.Repo.find('/');
    // "acme/shop" is shortened to "shop", and a name without a slash stays whole. The ref below
    // keeps the full name.
    const std::string shortName = slash == std::string::npos ? pr.Repo : pr.Repo.substr(slash + 1);
    json::Value card = json::Value::object();
    card["id"] = id + "-pr";
    card["title"] = clip(pr.Title, 300);
    card["detail"] = base::Sprintf("%s #%d · %s · %s", shortName, pr.Number, change(pr.Additions, pr.Deletions),
                                   plural(pr.ChangedFiles, "file"));
    card["tags"] = std::move(tags);
    card["ref"] = ref("pr", base::Sprintf("%s#%d", pr.Repo, pr.Number), clip(pr.URL, 400));
    if (pr.MergedAt) card["date"] = pr.MergedAt->Format("Jan 2");
    json::Value cards = json::Value::object();
    cards["type"] = "cards";
    cards["id"] = id;
    cards["eyebrow"] = "Pull request";
    cards["items"] = json::Value::array({std::move(card)});
    // Without failures the cards are the whole block. Otherwise they share a stack with a list of
    // the failed checks.
    if (failed == 0) return cards;

    json::Value rows = json::Value::array();
    for (const check& c : pr.Checks) {
      if (c.Conclusion != "failure") continue;
      // Stops the rows at six, while the tag and the line still give the full number.
      if (rows.size() == kMaxFailedRows) break;
      json::Value row = json::Value::object();
      row["id"] = base::Sprintf("%s-c%d", id, rows.size() + 1);
      row["title"] = clip(c.Name, 300);
      row["checked"] = false;
      row["tone"] = "red";
      row["tag"] = "failed";
      rows.push_back(std::move(row));
    }
    json::Value ci = json::Value::object();
    ci["type"] = "checklist";
    ci["id"] = id + "-checks";
    ci["eyebrow"] = "CI";
    ci["items"] = std::move(rows);
    json::Value stack = json::Value::object();
    stack["type"] = "stack";
    // The cards already use the bare id, so the stack needs one of its own.
    stack["id"] = id + "-s";
    stack["spacing"] = 10;
    stack["children"] = json::Value::array({std::move(cards), std::move(ci)});
    return stack;
  };
  return p;
}

// With boxes the issue is drawn as a checklist of them, otherwise as a single card. Only the card
// carries the state in its detail and a ref to the issue.
std::optional<piece> issuePiece(const issue& is) {
  const auto checked = std::count_if(is.Boxes.begin(), is.Boxes.end(), [](const box& b) { return b.Checked; });
  piece p;
  p.kind = "issue";
  p.line = base::Sprintf("issue %s#%d \"%s\", %s", is.Repo, is.Number, is.Title, is.State);
  if (!is.Boxes.empty()) p.line += base::Sprintf(", %d of %d criteria checked", checked, is.Boxes.size());
  p.weight = 40;
  p.named = is.Named && !is.Guessed;
  if (is.Guessed) p.hint = kGuessedHint;
  p.block = [is, checked](const std::string& id) {
    if (!is.Boxes.empty()) {
      return checklist(id, base::Sprintf("Issue #%d · %d of %d done", is.Number, checked, is.Boxes.size()),
                       is.Boxes.size(), [&is](std::size_t i) {
                         json::Value row = json::Value::object();
                         row["title"] = clip(is.Boxes[i].Text, 300);
                         row["checked"] = is.Boxes[i].Checked;
                         return row;
                       });
    }
    json::Value card = json::Value::object();
    card["id"] = id + "-is";
    card["title"] = clip(is.Title, 300);
    card["detail"] = base::Sprintf("issue #%d · %s", is.Number, is.State);
    card["ref"] = ref("issue", base::Sprintf("%s#%d", is.Repo, is.Number), clip(is.URL, 400));
    json::Value cards = json::Value::object();
    cards["type"] = "cards";
    cards["id"] = id;
    cards["eyebrow"] = "Issue";
    cards["items"] = json::Value::array({std::move(card)});
    return cards;
  };
  return p;
}

}  // namespace pellora::evidence
