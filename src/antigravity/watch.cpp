/*
 * Works out which subagents of a session are at work and what each is doing. Running lists the
 * records below the parent conversation, checks each transcript's status and lets a SubagentReader
 * fold in new lines when the file changed. The reader's apply turns one line into state, and Tail
 * derives the visible result from that state. Readers are kept per transcript between calls, under
 * the watch's lock, because their offset and state are what make the reading incremental. A last
 * pass marks parents that only wait for their children.
 */
#include "antigravity/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "antigravity/steps.h"
#include "antigravity/subagents.h"
#include "antigravity/tools.h"
#include "antigravity/transcript.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace pellora::antigravity {
namespace {

constexpr std::size_t kReadBuffer = 256 << 10;

// One slot per record, at the same index. `known` is set once a transcript or a fresh record gave
// a result; killed, idle and unreadable subagents stay unknown, which keeps them from being raised
// by their children later.
struct reading {
  protocol::Subagent sub;
  bool working = false;
  bool known = false;
};

// Closes a descriptor on every way out.
struct openFile {
  int fd = -1;
  ~openFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<SubagentTail> SubagentReader::Read(const std::string& path) {
  openFile f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  // The size is taken once, so lines added while reading wait for the next call.
  const std::int64_t size = st.st_size;
  if (size < offset) *this = SubagentReader{};  // replaced or truncated: read again from the start
  std::string buffer(kReadBuffer, '\0');
  // Holds a line that spans two buffers. What is left at the end is dropped, and since `offset`
  // moves only past whole lines, the next call reads that line again from its start. With a
  // 100-byte line, its newline and 20 bytes more, `offset` becomes 101.
  std::string partial;
  std::int64_t at = offset;
  while (at < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kReadBuffer));
    const ssize_t got = ::pread(f.fd, buffer.data(), want, at);
    if (got <= 0) break;
    at += got;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      partial.append(chunk.substr(0, nl));
      offset += static_cast<std::int64_t>(partial.size()) + 1;
      apply(partial);
      partial.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  return Tail();
}

SubagentTail SubagentReader::Tail() const {
  // Works on a copy: the wording for waiting or for the last response is made up for each caller
  // and must not get into the state that apply builds on.
  SubagentTail out = tail;
  out.Background = static_cast<int>(pending.size());
  out.Working = !ended || out.Background > 0;
  if (ended) {
    out.Activity = out.Background > 0 ? "waiting on a background command" : "";
  } else if (out.Activity.empty()) {
    out.Activity = said;
  }
  return out;
}

void SubagentReader::apply(std::string_view line) {
  auto decoded = decodeStep(line);
  // A line that does not decode, or has no type, is skipped for good, as Read has already moved
  // `offset` past it.
  if (!decoded || decoded->type.empty()) return;
  const step& s = *decoded;
  if (tail.Started.IsZero()) {
    if (auto t = base::ParseRFC3339(s.created_at)) tail.Started = *t;
  }
  const patterns& p = agyPatterns();
  const re2::StringPiece content(s.content.data(), s.content.size());
  // New input reopens a subagent that had ended, and the activity from before it no longer holds.
  auto working = [&] {
    ended = false;
    tail.Activity.clear();
  };
  if (s.type == "GENERIC") {
    std::string task;
    // A set, so a task reported as running more than once counts once and a single finish clears
    // it.
    if (s.status == "RUNNING" && re2::RE2::PartialMatch(content, p.taskStarted, &task)) pending.insert(task);
  } else if (s.type == "USER_INPUT") {
    if (std::string request = UserRequest(s.content); !request.empty()) {
      if (tail.Task.empty()) tail.Task = std::move(request);
      working();
    }
  } else if (s.type == "SYSTEM_MESSAGE") {
    if (s.source == "SYSTEM_SDK") return;
    std::string task;
    if (re2::RE2::PartialMatch(content, p.taskFinished, &task)) {
      pending.erase(task);
      working();
    } else if (auto m = messageFrom(s.content); m && !base::Contains(m->sender, "/task-")) {
      if (tail.Task.empty()) tail.Task = m->text;
      working();
    }
  } else if (s.type == "PLANNER_RESPONSE") {
    const std::string text = base::TrimSpace(s.content);
    if (!text.empty()) said = firstLine(text);
    // A response without tool calls is the final answer. Tail still reports work while `pending`
    // holds a task.
    if (s.tool_calls.empty()) {
      ended = true;
      tail.Answer = text;
      tail.Activity.clear();
      return;
    }
    ended = false;
    for (std::size_t j = 0; j < s.tool_calls.size(); ++j) {
      // The last call of a step gives the activity. Calls are numbered on from the step's index:
      // step 1 with two calls passes 2 and 3.
      const auto use = mapTool(stepUUID("", s.step_index + static_cast<std::int64_t>(j) + 1), s.tool_calls[j]);
      tail.Activity = describeToolUse(use);
    }
  }
}

std::string describeToolUse(const convo::ToolUse& use) {
  for (std::string_view key : {"description", "file_path", "pattern", "command", "prompt", "url", "query"}) {
    if (std::string line = firstLine(use.StringInput(key)); !line.empty()) return use.Name + ": " + line;
  }
  return use.Name;
}

std::string SubagentDescription(const std::string& task, const SubagentRecord& record) {
  if (std::string name = record.Name(); !name.empty()) return name;
  if (std::string line = firstLine(task); !line.empty()) return line;
  return record.Descriptor.TypeName;
}

std::vector<protocol::Subagent> SubagentWatch::Running(const std::string& parent_transcript, base::Time now) {
  if (parent_transcript.empty()) return {};
  const std::string session = ConversationOfTranscript(parent_transcript);
  if (session.empty()) return {};
  const std::string brain = BrainOfTranscript(parent_transcript);
  const std::vector<SubagentRecord> records = Descendants(brain, session);

  std::lock_guard lock(mu);
  if (!files) files.emplace();
  std::vector<reading> readings(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SubagentRecord& record = records[i];
    rememberSubagent(brain, record);
    const std::string transcript = transcriptOf(brain, record.ConversationID);
    if (record.State == kKilled) {
      files->erase(transcript);
      continue;
    }
    ++stats;
    auto info = base::Stat(transcript);
    if (info) {
      const base::Time modified = base::Time::FromSystem(info->mod_time);
      // Exactly 30 minutes without a change already counts as idle. Dropping the reader means that
      // a transcript which grows again is read from its start.
      if (now.Sub(modified) >= kSubagentIdleAfter) {
        files->erase(transcript);
        continue;
      }
      subagentFile& file = (*files)[transcript];
      // The status was taken before the read, so a file that grows in between differs again next
      // time and is read once more; no line is missed. If Read fails, the stored size and time
      // stay as they were and the next call tries again.
      if (info->size != file.size || info->mod_time != file.modified) {
        if (!file.reader.Read(transcript)) continue;
        file.size = info->size;
        file.modified = info->mod_time;
      }
      const SubagentTail tail = file.reader.Tail();
      reading& r = readings[i];
      r.sub.id = record.ConversationID;
      r.sub.description = SubagentDescription(tail.Task, record);
      // Without a readable time in the transcript, its modification time stands in, so the sort
      // below has a value for each entry.
      r.sub.started = tail.Started.IsZero() ? modified : tail.Started;
      r.sub.activity = tail.Activity;
      r.working = tail.Working;
      r.known = true;
      continue;
    }
    // No transcript yet: a subagent just started shows by its fresh record.
    auto made = base::Stat(base::Join(subagentsDir(brain, record.Parent), record.ConversationID + ".json"));
    if (!made) continue;
    const base::Time written = base::Time::FromSystem(made->mod_time);
    // A record 59 s old still shows its subagent, one of 60 s does not.
    if (now.Sub(written) >= kFreshRecord) continue;
    reading& r = readings[i];
    r.sub.id = record.ConversationID;
    r.sub.description = SubagentDescription("", record);
    r.sub.started = written;
    r.working = true;
    r.known = true;
  }

  // A subagent waiting on a subagent of its own is at work too; children
  // come after their parents, so walking backwards carries it upwards.
  std::unordered_map<std::string, std::size_t> byID;
  for (std::size_t i = 0; i < records.size(); ++i) byID.emplace(records[i].ConversationID, i);
  for (std::size_t i = records.size(); i-- > 0;) {
    if (!readings[i].working) continue;
    auto parent = byID.find(records[i].Parent);
    if (parent == byID.end()) continue;
    reading& up = readings[parent->second];
    // With A above B above C and only C at work, C raises B, and B, visited next, raises A. A
    // parent that is not `known` stays out and also ends the chain there.
    if (up.known && !up.working) {
      up.working = true;
      up.sub.activity = "waiting on its subagent";
    }
  }

  std::vector<protocol::Subagent> out;
  for (reading& r : readings) {
    if (r.working) out.push_back(std::move(r.sub));
  }
  // Stable, so subagents started at the same time keep the order of their records.
  std::stable_sort(out.begin(), out.end(),
                   [](const protocol::Subagent& a, const protocol::Subagent& b) { return a.started < b.started; });
  return out;
}

}  // namespace pellora::antigravity
