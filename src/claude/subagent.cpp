/*
 * Tells from JSONL transcripts which subagents are still running and what each is doing.
 * SubagentWatch::Running lists the directory that belongs to a parent transcript and gives each
 * changed file to its own SubagentScanner, which goes on from the offset where it stopped. The
 * scanner keeps the state of the latest conversation record and a set of background commands not
 * yet reported finished. Notices in the subagent's file or in the parent's take ids out of that
 * count. ReadSubagentTail gets the same state in one go from a bounded window at the file's end.
 */
#include "claude/subagent.h"

#include <algorithm>
#include <re2/re2.h>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "claude/jsonscan.h"
#include "claude/transcript.h"
#include "convo/file.h"

namespace pellora::claude {
namespace {

namespace js = jsonscan;

// Looked for as plain text first, so that lines without a notice skip the JSON decoding and the
// pattern match.
constexpr std::string_view kNotificationTag = "<task-notification>";
constexpr std::size_t kReadChunk = 256 << 10;
constexpr std::int64_t kTailBudget = 256 << 10;
// How far the one-time read may reach past its budget over lines that are
// not conversation records (Claude Code writes ~60 KB request snapshots).
constexpr std::int64_t kTailMaxDropped = 64ll << 20;
// Serves two limits: how long a file may be silent before its subagent counts as gone, and how
// long a parent's state is kept when nobody asks for it.
constexpr base::Duration kQuietFor = base::minutes(30);
// The shorter limit is for a subagent with neither a tool call nor a background command to wait
// for.
constexpr base::Duration kIdleFor = base::seconds(90);

// A missing member and a JSON null are treated alike throughout, as an empty value and not as an
// error.
bool nullish(std::string_view raw) { return raw.empty() || raw == "null"; }

// A string member: false when it holds another JSON type.
bool stringOf(std::string_view raw, std::string& out) {
  // Cleared before the checks, so a null or missing member also wipes what an earlier duplicate of
  // the key left there.
  out.clear();
  if (nullish(raw)) return true;
  return js::Kind(raw) == '"' && js::DecodeString(raw, out);
}

// The member of an object whose key is exactly `name` (a map's lookup).
std::string_view memberExactly(std::string_view object, std::string_view name) {
  std::string_view found;
  js::Members m(object);
  while (m.Next()) {
    // The loop goes on after a match, so the last of several equal keys wins.
    if (m.Key() == name) found = m.Value();
  }
  return found;
}

// The strings are decoded copies, but input is a view into the line, so a block must not outlive
// the text it was read from.
struct block {
  std::string type, text, name;
  std::string_view input;
};

// A list of content blocks; false when it is not one or a block has a
// member of another type.
bool blocksOf(std::string_view raw, std::vector<block>& out) {
  out.clear();
  if (nullish(raw)) return true;
  if (js::Kind(raw) != '[') return false;
  js::Elements e(raw);
  while (e.Next()) {
    const std::string_view v = e.Value();
    block b;
    // A null element is kept as an empty block and does not spoil the list.
    if (!nullish(v)) {
      if (js::Kind(v) != '{') return out.clear(), false;
      js::Members m(v);
      while (m.Next()) {
        bool ok = true;
        if (m.KeyIs("type")) {
          ok = stringOf(m.Value(), b.type);
        } else if (m.KeyIs("text")) {
          ok = stringOf(m.Value(), b.text);
        } else if (m.KeyIs("name")) {
          ok = stringOf(m.Value(), b.name);
        } else if (m.KeyIs("input")) {
          ok = nullish(m.Value()) || js::Kind(m.Value()) == '{';
          // Null becomes an empty view, so describeToolUse has one case to test for.
          b.input = nullish(m.Value()) ? std::string_view() : m.Value();
        }
        if (!ok) return out.clear(), false;
      }
      if (!m.Ok()) return out.clear(), false;
    }
    out.push_back(std::move(b));
  }
  // The loop ends in the same way at the end of the list and at malformed text. Ok tells them
  // apart, and a broken list leaves no blocks behind.
  if (!e.Ok()) out.clear();
  return e.Ok();
}

// The line's members that the scanner reads.
struct subagentLine {
  std::string type, timestamp, backgroundTaskID, stopReason;
  std::string_view content;
};

// Refuses the whole line when one of the members read here has the wrong type; other members are
// passed over. On false the output may be partly filled and must not be used.
bool decodeLine(std::string_view line, subagentLine& out) {
  if (!js::Valid(line) || js::Kind(js::TrimSpace(line)) != '{') return false;
  js::Members m(line);
  while (m.Next()) {
    const std::string_view v = m.Value();
    if (m.KeyIs("type")) {
      if (!stringOf(v, out.type)) return false;
    } else if (m.KeyIs("timestamp")) {
      if (!stringOf(v, out.timestamp)) return false;
    } else if (m.KeyIs("toolUseResult")) {
      if (nullish(v)) continue;
      if (js::Kind(v) != '{') return false;
      js::Members r(v);
      while (r.Next()) {
        if (r.KeyIs("backgroundTaskId") && !stringOf(r.Value(), out.backgroundTaskID)) return false;
      }
    } else if (m.KeyIs("message")) {
      if (nullish(v)) continue;
      if (js::Kind(v) != '{') return false;
      js::Members msg(v);
      while (msg.Next()) {
        if (msg.KeyIs("stop_reason")) {
          if (!stringOf(msg.Value(), out.stopReason)) return false;
        } else if (msg.KeyIs("content")) {
          // Kept raw because it may be a string or a list of blocks; contentTexts decides later.
          out.content = msg.Value();
        }
      }
    }
  }
  return m.Ok();
}

// The texts of a content: the text blocks of a list, else the one string
// (first, even when empty, as `plain` tells).
void contentTexts(std::string_view content, std::vector<block>& blocks, std::string& plain, bool& isPlain) {
  isPlain = false;
  plain.clear();
  // A null or missing content counts as a list with no blocks, so isPlain stays false for it.
  if (blocksOf(content, blocks)) return;
  isPlain = stringOf(content, plain);
  if (!isPlain) plain.clear();
}

void addFinished(std::string_view text, std::vector<std::string>& out) {
  if (text.find(kNotificationTag) == std::string_view::npos) return;
  re2::StringPiece input(text.data(), text.size());
  std::string id;
  while (re2::RE2::FindAndConsume(&input, TaskStatusPattern(), &id)) out.push_back(id);
}

std::string describeToolUse(const block& b) {
  if (!b.input.empty()) {
    // The order is a preference, whatever the order in the input: a Bash call with both a command
    // "ls" and a description "List files" gives "Bash: List files". A value whose first line is
    // empty is passed over for the next key.
    for (std::string_view key : {"description", "file_path", "pattern", "command", "prompt", "url", "query"}) {
      std::string value;
      const std::string_view raw = memberExactly(b.input, key);
      if (js::Kind(raw) != '"' || !js::DecodeString(raw, value)) continue;
      const std::string line = harness::FirstLine(value);
      if (!line.empty()) return b.name + ": " + line;
    }
  }
  return b.name;
}

// The type member of a line, read without checking the rest.
std::string typeOf(std::string_view line) {
  std::string type;
  js::Members m(line);
  while (m.Next()) {
    if (m.KeyIs("type")) {
      if (!stringOf(m.Value(), type)) type.clear();
    }
  }
  return type;
}

// The types must be those that SubagentScanner::apply acts on, since they decide which lines use
// up ReadSubagentTail's budget.
bool scannerKeeps(std::string_view line) {
  const std::string type = typeOf(line);
  return type == "assistant" || type == "user" || type == "queue-operation";
}

// Reads [from, to) of `file` in chunks and hands each complete line
// (without its line feed) to `each`; the bytes of the complete lines. A
// read error ends the reading with what was consumed.
template <class Each>
std::int64_t eachLine(const convo::File& file, std::int64_t from, std::int64_t to, Each&& each) {
  std::int64_t consumed = 0;
  // Holds the unfinished line between chunks, so a line may be longer than one chunk.
  std::string carry;
  for (std::int64_t at = from; at < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kReadChunk, to - at));
    auto chunk = file.ReadAt(at, n);
    // An empty chunk ends the loop too, or a file that shrank after its size was taken would keep
    // it turning.
    if (!chunk || chunk->empty()) break;
    at += static_cast<std::int64_t>(chunk->size());
    carry += *chunk;
    std::size_t start = 0;
    for (std::size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The view points into carry and is valid during the call only, because the finished lines
      // are erased below.
      each(std::string_view(carry).substr(start, nl - start));
      // Counts up to the last line feed only. From "ab\ncd" it gives 3, so a caller that adds it
      // to its offset reads "cd" again once the line is complete.
      consumed += static_cast<std::int64_t>(nl + 1 - start);
    }
    carry.erase(0, start);
  }
  return consumed;
}

}  // namespace

// For "/x/s.jsonl" this gives "/x/s/subagents".
std::string SubagentsDir(std::string_view transcript) {
  return base::Join(base::TrimSuffix(transcript, ".jsonl"), "subagents");
}

SubagentMeta ReadSubagentMeta(const std::string& subagent_transcript) {
  SubagentMeta meta;
  // The details of "agent-7.jsonl" are in "agent-7.meta.json" beside it. A file that cannot be
  // read or is not JSON gives empty fields.
  auto text = base::ReadFile(base::TrimSuffix(subagent_transcript, ".jsonl") + ".meta.json");
  if (!text || !js::Valid(*text)) return meta;
  js::Members m(*text);
  while (m.Next()) {
    std::string value;
    // A member of another type is skipped alone, and the other members are still used.
    if (!stringOf(m.Value(), value)) continue;
    if (m.KeyIs("description")) meta.description = value;
    if (m.KeyIs("agentType")) meta.agentType = value;
    if (m.KeyIs("requestShape")) meta.requestShape = value;
  }
  return meta;
}

base::Time SubagentStarted(const std::string& subagent_transcript) {
  auto file = convo::File::Open(subagent_transcript);
  if (!file) return {};
  auto head = file->ReadAt(0, 4096);
  if (!head) return {};
  // Without a line feed the whole head is taken as the line. A first line of more than 4,096 bytes
  // is therefore cut, is no valid JSON and gives the default time.
  const std::string_view line = std::string_view(*head).substr(0, head->find('\n'));
  if (!js::Valid(line) || js::Kind(js::TrimSpace(line)) != '{') return {};
  std::string stamp;
  js::Members m(line);
  while (m.Next()) {
    if (m.KeyIs("timestamp") && !stringOf(m.Value(), stamp)) return {};
  }
  auto t = base::ParseRFC3339(stamp);
  return t ? *t : base::Time();
}

bool SubagentTail::Running(base::Time modified, base::Time now) const {
  // A finished turn does not end the subagent while a background command is still pending.
  if (Ended && Background == 0) return false;
  // The later of the last record's time and the file's own counts, so records without a usable
  // timestamp still leave something to measure from.
  const base::Time last = LastAt.After(modified) ? LastAt : modified;
  if (last.IsZero()) return false;
  const base::Duration quiet = now.Sub(last);
  if (quiet >= kQuietFor) return false;
  // A tool or a background command may be silent for long, so these get the thirty minutes. Two
  // minutes after a plain text with nothing pending, the answer is false.
  if (AwaitingTool || Background > 0) return true;
  return quiet < kIdleFor;
}

std::vector<std::string> FinishedTaskIDs(std::string_view line) {
  std::vector<std::string> out;
  if (line.find(kNotificationTag) == std::string_view::npos) return out;
  if (!js::Valid(line) || js::Kind(js::TrimSpace(line)) != '{') return out;
  std::string type, content;
  std::string_view messageContent;
  js::Members m(line);
  while (m.Next()) {
    const std::string_view v = m.Value();
    if (m.KeyIs("type")) {
      if (!stringOf(v, type)) return out;
    } else if (m.KeyIs("content")) {
      if (!stringOf(v, content)) return out;
    } else if (m.KeyIs("message") && js::Kind(v) == '{') {
      js::Members msg(v);
      while (msg.Next()) {
        if (msg.KeyIs("content")) messageContent = msg.Value();
      }
    }
  }
  // Decided after the loop because the type may come after the content in the line. Queue
  // operations hold the notice at the top level, user records inside the message.
  if (type == "queue-operation") {
    addFinished(content, out);
  } else if (type == "user") {
    std::vector<block> blocks;
    std::string plain;
    bool isPlain = false;
    contentTexts(messageContent, blocks, plain, isPlain);
    if (isPlain) addFinished(plain, out);
    // A content that is a plain string leaves blocks empty, so only one of the two sources gives
    // ids.
    for (const block& b : blocks) {
      if (b.type == "text") addFinished(b.text, out);
    }
  }
  return out;
}

void SubagentScanner::apply(std::string_view line) {
  subagentLine rec;
  if (!decodeLine(line, rec)) return;
  if (rec.type == "queue-operation") {
    // Changes the pending set only: the time, activity and flags of the last conversation record
    // stay.
    for (const std::string& id : FinishedTaskIDs(line)) pending_.erase(id);
    return;
  }
  if (rec.type != "assistant" && rec.type != "user") return;
  // Built afresh, so the flags describe this record alone; a tool result thereby ends
  // AwaitingTool. Only the activity is carried over, for records that bring none.
  SubagentTail next;
  if (auto t = base::ParseRFC3339(rec.timestamp)) next.LastAt = *t;
  next.Activity = tail_.Activity;

  std::vector<block> blocks;
  std::string plain;
  bool isPlain = false;
  contentTexts(rec.content, blocks, plain, isPlain);
  if (rec.type == "assistant") {
    next.Ended = rec.stopReason == "end_turn";
    for (const block& b : blocks) {
      if (b.type == "text") {
        if (std::string line1 = harness::FirstLine(b.text); !line1.empty()) next.Activity = std::move(line1);
      } else if (b.type == "tool_use") {
        next.AwaitingTool = true;
        // Blocks are taken in order and the last one that says something wins, so a text followed
        // by a call shows the call.
        next.Activity = describeToolUse(b);
      }
    }
  } else {
    // Inserted before the finished ids are erased, so a record that both names a command and
    // reports it finished leaves nothing pending.
    if (!rec.backgroundTaskID.empty()) pending_.insert(rec.backgroundTaskID);
    std::vector<std::string> finished;
    if (isPlain) addFinished(plain, finished);
    for (const block& b : blocks) {
      if (b.type == "text") addFinished(b.text, finished);
    }
    for (const std::string& id : finished) pending_.erase(id);
  }
  tail_ = std::move(next);
}

std::int64_t SubagentScanner::consume(std::string_view text, bool skip_first) {
  std::int64_t consumed = 0;
  bool first = true;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    // The skipped line is not applied but its bytes still count below, so the result is an offset
    // into the text.
    if (!(first && skip_first)) apply(text.substr(start, nl - start));
    first = false;
    consumed += static_cast<std::int64_t>(nl + 1 - start);
  }
  return consumed;
}

base::Result<SubagentTail> SubagentScanner::Read(const std::string& path) {
  auto file = convo::File::Open(path);
  if (!file) return base::Fail(file.error());
  auto size = file->Size();
  if (!size) return base::Fail(size.error());
  // A file shorter than the offset has been replaced, so the old state and the pending ids go and
  // it is read from the start.
  if (*size < offset_) *this = SubagentScanner();
  if (*size > offset_) offset_ += eachLine(*file, offset_, *size, [this](std::string_view line) { apply(line); });
  return Tail();
}

SubagentTail SubagentScanner::Tail() const { return TailExcept({}); }

SubagentTail SubagentScanner::TailExcept(const std::set<std::string>& finished) const {
  SubagentTail out = tail_;
  // Counted in a copy: ids in the given set are left out of this answer and stay in pending_.
  out.Background = static_cast<int>(
      std::count_if(pending_.begin(), pending_.end(), [&](const std::string& id) { return !finished.count(id); }));
  if (out.Ended && out.Background > 0) out.Activity = "waiting on a background command";
  return out;
}

base::Result<SubagentTail> ReadSubagentTail(const std::string& path) {
  auto file = convo::File::Open(path);
  if (!file) return base::Fail(file.error());
  auto size = file->Size();
  if (!size) return base::Fail(size.error());
  // The budget counts conversation records only: lines the scanner passes
  // over (request snapshots and the like) widen the window instead, up to
  // kTailMaxDropped of them.
  const std::int64_t cap =
      kTailBudget >= *size ? kTailBudget : kTailBudget + std::min(kTailMaxDropped, *size - kTailBudget);
  std::int64_t window = kTailBudget;
  while (true) {
    const std::int64_t start = *size > window ? *size - window : 0;
    auto data = file->ReadAt(start, static_cast<std::size_t>(*size - start));
    if (!data) return base::Fail(data.error());
    struct span {
      std::size_t at, len;  // len with the line feed
      bool kept;
    };
    std::vector<span> lines;
    bool first = true;
    for (std::size_t from = 0, nl; (nl = data->find('\n', from)) != std::string::npos; from = nl + 1) {
      // The first line of a window that starts inside the file may be cut, so it is left out.
      if (!(first && start > 0)) {
        lines.push_back({from, nl + 1 - from, scannerKeeps(std::string_view(*data).substr(from, nl - from))});
      }
      first = false;
    }
    std::int64_t dropped = 0;
    std::size_t firstIn = lines.size();
    // Walks from the newest line back. Lines the scanner passes over add to dropped, which moves
    // the budget's start further back by as much, until 64 MiB of them are used up.
    for (std::size_t i = lines.size(); i-- > 0;) {
      const auto len = static_cast<std::int64_t>(lines[i].len);
      if (!lines[i].kept && dropped + len <= kTailMaxDropped) {
        dropped += len;
        firstIn = i;
        continue;
      }
      const std::int64_t from = *size - kTailBudget - dropped;
      // A line must begin after the budget's start to be taken. When from is not positive, the
      // budget covers the whole file.
      if (from > 0 && start + static_cast<std::int64_t>(lines[i].at) <= from) break;
      firstIn = i;
    }
    // If each line read was taken and some did not count, there may be budget left for older
    // records, so the window grows and is read again.
    if (start > 0 && firstIn == 0 && dropped > 0 && window < cap) {
      // Grows fourfold, from 256 KiB to 1 MiB and so on. The test against a quarter of the cap
      // keeps it from passing the cap, and reaching the cap ends the growth.
      const std::int64_t grown = window > cap / 4 ? cap : window * 4;
      window = std::min(cap, std::max(grown, kTailBudget + dropped));
      continue;
    }
    // Starts without earlier state, so a background command begun before the window is not
    // counted.
    SubagentScanner scanner;
    for (std::size_t i = firstIn; i < lines.size(); ++i) {
      scanner.apply(std::string_view(*data).substr(lines[i].at, lines[i].len - 1));
    }
    return scanner.Tail();
  }
}

const std::set<std::string>& NoticeScanner::Read(const std::string& path) {
  auto file = convo::File::Open(path);
  // A failure to open or measure the file gives the ids known so far.
  if (!file) return done_;
  auto size = file->Size();
  if (!size) return done_;
  // A shorter file is a new one, so its ids are collected again from the start.
  if (*size < offset_) {
    offset_ = 0;
    done_.clear();
  }
  if (*size == offset_) return done_;
  offset_ += eachLine(*file, offset_, *size, [this](std::string_view line) {
    for (std::string& id : FinishedTaskIDs(line)) done_.insert(std::move(id));
  });
  return done_;
}

std::string subagentTranscript(const std::string& parent_transcript, const std::string& agent_id) {
  if (parent_transcript.empty() || agent_id.empty()) return "";
  // An id with a separator could lead out of the directory, so it gets an empty path.
  if (agent_id.find_first_of("/\\") != std::string::npos) return "";
  return base::Join(SubagentsDir(parent_transcript), "agent-" + agent_id + ".jsonl");
}

std::size_t SubagentWatch::Kept() {
  std::lock_guard lock(mu_);
  return files_.size() + parents_.size();
}

std::vector<protocol::Subagent> SubagentWatch::Running(const std::string& parent_transcript, base::Time now) {
  std::vector<protocol::Subagent> rows;
  if (parent_transcript.empty()) return rows;
  // Held for the whole call, file reads included, because the scanners and their offsets are
  // shared by all callers.
  std::lock_guard lock(mu_);
  // Sessions nobody asked about for a while have ended: their state goes.
  for (auto it = parents_.begin(); it != parents_.end();) {
    // The parent asked for now is spared however long ago it was last asked for, so its scanners
    // need not start over.
    if (it->first == parent_transcript || now.Sub(it->second.asked) < kQuietFor) {
      ++it;
      continue;
    }
    // Must come before the parent is erased, as the comparison reads the key through the iterator.
    std::erase_if(files_, [&](const auto& f) { return f.second.parent == it->first; });
    it = parents_.erase(it);
  }
  parentState& asked = parents_[parent_transcript];
  asked.asked = now;
  std::set<std::string> listed;
  const std::string dir = SubagentsDir(parent_transcript);
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const base::DirEntry& entry : *entries) listed.insert(base::Join(dir, entry.name));
  }
  // Drops the state of files that have left the directory. If the directory cannot be read, listed
  // is empty and all of this parent's files go.
  std::erase_if(files_, [&](const auto& f) { return f.second.parent == parent_transcript && !listed.contains(f.first); });
  if (!entries) return rows;
  for (const base::DirEntry& entry : *entries) {
    if (!base::HasSuffix(entry.name, ".jsonl")) continue;
    const std::string path = base::Join(dir, entry.name);
    auto info = base::Stat(path);
    if (!info || info->is_dir) continue;
    const base::Time modified = base::Time::FromSystem(info->mod_time);
    // A file silent for thirty minutes loses its state without being opened. If it is written to
    // again, it is tracked as a new one.
    if (now.Sub(modified) >= kQuietFor) {
      files_.erase(path);
      continue;
    }
    auto it = files_.find(path);
    if (it == files_.end()) {
      it = files_.emplace(path, subagentFile{}).first;
      it->second.parent = parent_transcript;
      // The start time and the details are read once, when tracking of the file begins.
      it->second.started = SubagentStarted(path);
      it->second.meta = ReadSubagentMeta(path);
    }
    subagentFile& file = it->second;
    if (file.size != info->size || file.modified != info->mod_time) {
      // A failed read leaves the stored size and time as they were, so the next call tries again.
      if (!file.scanner.Read(path)) continue;
      file.size = info->size;
      file.modified = info->mod_time;
    }
    file.tail = file.scanner.Tail();
    // The parent's transcript is read for notices only when something is pending, and its scanner
    // reads just what was added.
    if (file.tail.Background > 0) file.tail = file.scanner.TailExcept(asked.notices.Read(parent_transcript));
    // Checked for unchanged files too, since the passing of time alone can end a subagent.
    if (!file.tail.Running(base::Time::FromSystem(file.modified), now)) continue;
    // "agent-7.jsonl" gives the id "7", the reverse of what subagentTranscript builds.
    std::string id = base::TrimSuffix(base::TrimPrefix(entry.name, "agent-"), ".jsonl");
    rows.push_back({std::move(id), file.meta.description, file.started, file.tail.Activity});
  }
  // Stable, so subagents with equal start times keep the directory's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const protocol::Subagent& a, const protocol::Subagent& b) { return a.started < b.started; });
  return rows;
}

}  // namespace pellora::claude
