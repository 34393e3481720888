/*
 * Exercises Registry through its public interface, against a real state.json in a temporary
 * directory made for each test. The tests cover loading, saving, the lists, pruning and concurrent
 * use, with exact file content checked against stored fixtures. Whether the table counts as
 * changed cannot be read directly, so tests overwrite state.json behind the registry's back and
 * see whether the next Save replaces that text. Such a test must save once first, or an earlier
 * Update would cause the write. Live measures from the current time, so its tests start from
 * Time::Now, while Prune is given its `now` and can use fixed dates.
 */
#include "registry/registry.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "json/record.h"

namespace pellora::registry {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so pass well-formed literals only.
base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A file that cannot be opened reads as "", the same as an empty one, so tests that care about the
// difference ask fs::exists as well.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the content is flushed and the
// file closed before the function returns. Existing content is replaced.
void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// PELLORA_TESTDATA is a macro the build has to define as the directory that holds testdata/.
std::string Fixture(const char* name) { return std::string(PELLORA_TESTDATA) + "/testdata/registry/" + name; }

// Session declares no operator==, so records are compared by their JSON. Subagents is never saved,
// so a difference there goes unnoticed.
std::string Encoded(const Session& s) { return *json::Encode(s); }

// Keeps the order of the list, so a comparison checks the sorting as well as the membership.
std::vector<std::string> IDs(const std::vector<Session>& list) {
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s.SessionID);
  return ids;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/pellora-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reports a failed load and then returns null, which is why callers follow it with ASSERT_TRUE
  // before using the pointer.
  std::unique_ptr<Registry> Open() {
    auto reg = Registry::New(path_);
    EXPECT_TRUE(reg.has_value()) << (reg ? "" : reg.error().Message());
    return reg ? std::move(*reg) : nullptr;
  }

  // The names in the state directory, to see that no temporary file stays.
  std::vector<std::string> DirNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sets a record's LastSeen to `now` minus `age`.
  void SeenAgo(Registry& reg, const std::string& id, base::Time now, base::Duration age,
               const std::string& project = "", const std::string& voice = "") {
    // Creates the record when `id` is new. Project and voice are overwritten on each call, so
    // leaving them out clears them. FirstSeen is not touched and stays at the time of creation.
    reg.Update(id, [&](Session& s) {
      s.LastSeen = now.Add(-age);
      s.Project = project;
      s.Identity.voice = voice;
    });
  }

  std::string dir_;
  std::string path_;
};

// Byte order puts capitals first: 'B' is 0x42 and 'a' is 0x61, so the three ids are saved as B-0,
// a-1, b-2, whatever order they were inserted in.
TEST_F(RegistryTest, SaveWritesSortedIndentedFileWithMode0600) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  // Inserted out of order: the file lists ids in ascending byte order.
  reg->Update("b-2", [](Session& s) {
    // This record fills each member of Session, so the fixture shows every key. The sparse records
    // below show which keys are left out. A new saved member belongs here and in saved.json.
    s.Cwd = "/home/u/src/api";
    s.Project = "api";
    s.TranscriptPath = "/home/u/.claude/projects/-home-u-src-api/b-2.jsonl";
    s.GitBranch = "main";
    s.Identity = {.name = "api", .voice = "shimmer", .colour = "#bdff47"};
    s.Activity.tool = "Bash";
    s.Activity.last_event_at = At("2025-03-02T09:00:00Z");
    s.LastAnswer = protocol::Answer{.session_id = "b-2",
                                    .project = "api",
                                    .cwd = "/home/u/src/api",
                                    .turn_id = "t1",
                                    .ts = At("2025-03-02T08:59:00Z"),
                                    .spoken = "Tests pass."};
    s.Nested = true;
    s.Ordinal = 2;
    s.CustomName = "billing";
    s.ContinuedIn = "c-3";
    s.ResumedAt = At("2025-03-02T08:00:00Z");
    s.Harness = "codex";
    s.AppServer = "shared";
    s.ClaudePID = 4242;
    s.StoppedAt = At("2025-03-02T08:30:00Z");
    s.Host = "mini";
    s.Waiting = {.kind = "permission", .tool = "Bash", .since = At("2025-03-02T09:00:01Z")};
    s.MuxSession = "work";
    s.MuxPane = "terminal_3";
    // Set so that the comparison with the fixture fails if subagents ever reach the file.
    s.Subagents = {{.id = "agent-1", .description = "never saved"}};
    s.FirstSeen = At("2025-03-02T07:00:00Z");
    s.LastSeen = At("2025-03-02T09:00:01Z");
  });
  reg->Update("a-1", [](Session& s) {
    s.FirstSeen = At("2025-03-01T10:00:00Z");
    // The half second makes the fixture cover fractional times too.
    s.LastSeen = At("2025-03-01T10:05:00.5Z");
  });
  reg->Update("B-0", [](Session& s) {
    s.Cwd = "/home/u/src/web";
    s.Project = "web";
    s.Identity = {.name = "web", .colour = "#6cff47"};
    s.FirstSeen = s.LastSeen = At("2025-03-01T09:00:00Z");
  });

  ASSERT_TRUE(reg->Save());
  // Compared byte for byte: indentation, key order and line endings all count, so a change of
  // format needs a new fixture.
  EXPECT_EQ(ReadAll(path_), ReadAll(Fixture("saved.json")));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // st_mode also holds the file type, hence the mask for the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"state.json"});
}

TEST_F(RegistryTest, SavedFileLoadsBackUnchanged) {
  fs::copy_file(Fixture("saved.json"), path_);
  auto reg = Open();
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->All().size(), 3u);
  auto b = reg->Get("b-2");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Waiting.kind, "permission");
  ASSERT_TRUE(b->LastAnswer);
  EXPECT_EQ(b->LastAnswer->spoken, "Tests pass.");
  EXPECT_TRUE(b->Subagents.empty());

  // Needed to mark the table changed, since a freshly loaded registry saves nothing and the file
  // emptied below would stay empty. a-1 already exists, so its times stay as loaded and the output
  // can match the fixture exactly.
  reg->Update("a-1", [](Session&) {});
  WriteAll(path_, "");
  ASSERT_TRUE(reg->Save());
  EXPECT_EQ(ReadAll(path_), ReadAll(Fixture("saved.json")));
}

TEST_F(RegistryTest, LoadSkipsRecordsWithoutIDAndKeepsTheLaterDuplicate) {
  fs::copy_file(Fixture("load.json"), path_);
  // Kept to show at the end that Save did not rewrite the file, although the table in memory now
  // holds less than the file does.
  const std::string before = ReadAll(path_);
  auto reg = Open();
  ASSERT_TRUE(reg);

  EXPECT_EQ(IDs(reg->All()), (std::vector<std::string>{"s1", "s2"}));
  // A record without an id is dropped, not stored under the empty key.
  EXPECT_FALSE(reg->Get(""));
  auto s1 = reg->Get("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Project, "second");
  EXPECT_EQ(s1->Cwd, "") << "the later record replaces the earlier one whole";
  auto s2 = reg->Get("s2");
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->ClaudePID, 77);
  EXPECT_TRUE(s2->Subagents.empty()) << "subagents are never read from the file";

  // Loading leaves the registry clean: a save writes nothing.
  ASSERT_TRUE(reg->Save());
  EXPECT_EQ(ReadAll(path_), before);
}

TEST_F(RegistryTest, NewFailures) {
  // A missing file is an empty registry.
  {
    auto reg = Open();
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->All().empty());
  }
  // An empty file is an error, unlike a missing one, because empty text is not JSON. The last two
  // cases show that one bad member fails the whole load, instead of costing just its record.
  const struct {
    const char* name;
    const char* content;
  } cases[] = {
      {"not JSON", "{\"version\": 1, \"sessions\": ["},
      {"empty file", ""},
      {"sessions of the wrong type", "{\"version\": 1, \"sessions\": \"s1\"}"},
      {"a record member of the wrong type", "{\"sessions\": [{\"session_id\": \"s1\", \"claude_pid\": \"x\"}]}"},
      {"a bad time", "{\"sessions\": [{\"session_id\": \"s1\", \"last_seen\": \"yesterday\"}]}"},
  };
  for (const auto& c : cases) {
    WriteAll(path_, c.content);
    auto reg = Registry::New(path_);
    EXPECT_FALSE(reg.has_value()) << c.name;
  }

  // A read failure other than a missing file comes back as it is.
  fs::remove(path_);
  // The previous case's file had to go first, as a directory cannot take the name of an existing
  // file.
  fs::create_directory(path_);
  auto reg = Registry::New(path_);
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().Message(), "read " + path_ + ": is a directory");
}

TEST_F(RegistryTest, SaveWithoutChangeWritesNothing) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  // Nothing changed since loading: not even a file appears.
  ASSERT_TRUE(reg->Save());
  EXPECT_FALSE(fs::exists(path_));

  reg->Update("s1", [](Session&) {});
  ASSERT_TRUE(reg->Save());
  ASSERT_TRUE(fs::exists(path_));
  // The registry is not told of this edit. That the text survives the next Save shows that the
  // decision to write rests on the changed mark and not on a look at the file.
  WriteAll(path_, "untouched");
  ASSERT_TRUE(reg->Save());
  EXPECT_EQ(ReadAll(path_), "untouched");

  reg->Update("s1", [](Session& s) { s.Project = "p"; });
  ASSERT_TRUE(reg->Save());
  EXPECT_NE(ReadAll(path_), "untouched");
}

TEST_F(RegistryTest, FailedSaveIsRetriedByTheNextSave) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  reg->Update("s1", [](Session& s) { s.Project = "kept"; });

  // The path is a directory: the rename fails, so nothing is saved.
  fs::create_directory(path_);
  auto failed = reg->Save();
  ASSERT_FALSE(failed.has_value());
  // The one name left is the directory that blocks the rename.
  EXPECT_EQ(DirNames(), std::vector<std::string>{"state.json"}) << "the temporary file is removed";

  // Once the obstacle is gone the next save writes, with no new change.
  fs::remove(path_);
  ASSERT_TRUE(reg->Save());
  // Read through a second registry, so the value has to come from the file and not from the first
  // one's memory.
  auto again = Registry::New(path_);
  ASSERT_TRUE(again.has_value());
  auto s1 = (*again)->Get("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Project, "kept");
}

TEST_F(RegistryTest, FailedSaveLeavesTheOldFileWhole) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  reg->Update("s1", [](Session&) {});
  ASSERT_TRUE(reg->Save());
  const std::string saved = ReadAll(path_);

  // The directory vanishes: no temporary file can be made.
  const std::string moved = dir_ + "-moved";
  fs::rename(dir_, moved);
  reg->Update("s2", [](Session&) {});
  // EXPECT and not ASSERT: returning here would leave the directory under its moved name, where
  // TearDown does not look.
  EXPECT_FALSE(reg->Save().has_value());
  fs::rename(moved, dir_);
  EXPECT_EQ(ReadAll(path_), saved);

  // And the change is saved once the directory is back.
  ASSERT_TRUE(reg->Save());
  EXPECT_NE(ReadAll(path_), saved);
  EXPECT_EQ(DirNames(), std::vector<std::string>{"state.json"});
}

TEST_F(RegistryTest, UpdateCreatesUnknownRecordsEmpty) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  // The two clock readings bracket the creation time. The checks below are "not before" and "not
  // after", since clock readings may be equal.
  const base::Time before = base::Time::Now();
  const Session made = reg->Update("new", [](Session&) {});
  const base::Time after = base::Time::Now();

  EXPECT_EQ(made.SessionID, "new");
  EXPECT_EQ(made.FirstSeen, made.LastSeen);
  EXPECT_FALSE(made.FirstSeen.Before(before));
  EXPECT_FALSE(made.FirstSeen.After(after));
  // An otherwise empty record with the same id and times. Equal encodings then show that creation
  // sets no other saved member.
  Session empty;
  empty.SessionID = "new";
  empty.FirstSeen = empty.LastSeen = made.FirstSeen;
  EXPECT_EQ(Encoded(made), Encoded(empty));

  // The no-op change still marked the table changed.
  ASSERT_TRUE(reg->Save());
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(RegistryTest, UpdateRefreshesNoTimeOfAnExistingRecord) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  const base::Time old = At("2025-01-01T00:00:00Z");
  // The change runs after creation has set both times to now, so these values win and the record
  // starts out old.
  reg->Update("s1", [&](Session& s) { s.FirstSeen = s.LastSeen = old; });
  const Session again = reg->Update("s1", [](Session& s) { s.Cwd = "/x"; });
  EXPECT_EQ(again.FirstSeen, old);
  EXPECT_EQ(again.LastSeen, old);
  EXPECT_EQ(again.Cwd, "/x");
}

TEST_F(RegistryTest, RecordsHandedOutAreCopies) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  Session fromUpdate = reg->Update("s1", [](Session& s) { s.Project = "one"; });
  fromUpdate.Project = "changed in the copy";
  auto got = reg->Get("s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Project, "one");

  // Altering a vector inside the copy shows that nested data is copied as well, not shared with
  // the table.
  got->Subagents.push_back({.id = "x"});
  std::vector<Session> all = reg->All();
  all[0].Cwd = "/elsewhere";
  EXPECT_TRUE(reg->Get("s1")->Subagents.empty());
  EXPECT_EQ(reg->Get("s1")->Cwd, "");

  // Later changes to the table do not reach copies already handed out.
  reg->Update("s1", [](Session& s) { s.Project = "two"; });
  EXPECT_EQ(got->Project, "one");
  EXPECT_EQ(all[0].Project, "one");
}

// A lookup that inserted the missing key, as operator[] on a map does, would show up in All.
TEST_F(RegistryTest, GetOfAnUnknownID) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  EXPECT_FALSE(reg->Get("nobody").has_value());
  EXPECT_TRUE(reg->All().empty());
  // Asking creates nothing.
  ASSERT_TRUE(reg->Save());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(RegistryTest, ListsAreNewestFirst) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  const base::Time now = base::Time::Now();
  // Neither insertion order (middle, oldest, newest) nor id order (middle, newest, oldest) matches
  // the expected list, so a missing sort cannot pass by chance.
  SeenAgo(*reg, "middle", now, base::minutes(2));
  SeenAgo(*reg, "oldest", now, base::minutes(3));
  SeenAgo(*reg, "newest", now, base::minutes(1));
  EXPECT_EQ(IDs(reg->All()), (std::vector<std::string>{"newest", "middle", "oldest"}));
  EXPECT_EQ(IDs(reg->Live(base::hours(1))), (std::vector<std::string>{"newest", "middle", "oldest"}));
}

TEST_F(RegistryTest, LiveExcludesARecordSeenExactlyAtTheCutoff) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  // Set just before the call, so at the call they are at least this old.
  const base::Time now = base::Time::Now();
  SeenAgo(*reg, "an hour ago", now, base::hours(1));
  // Seen 59 min 59 s before `now`, so it stays inside the one-hour window as long as less than a
  // second passes before Live reads the clock.
  SeenAgo(*reg, "a second later", now, base::hours(1) - base::seconds(1));
  SeenAgo(*reg, "a day ago", now, base::hours(24));
  EXPECT_EQ(IDs(reg->Live(base::hours(1))), std::vector<std::string>{"a second later"});
  EXPECT_EQ(reg->Live(base::hours(25)).size(), 3u);
}

TEST_F(RegistryTest, LiveByNeverReturnsRecordsWithoutAProcess) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  const base::Time now = base::Time::Now();
  // no-pid is the most recently seen, so it would head the list if a zero pid were let through.
  const struct {
    const char* id;
    std::int64_t pid;
    int minutes_ago;
  } records[] = {{"no-pid", 0, 1}, {"alive-old", 11, 5}, {"dead", 12, 2}, {"alive-new", 13, 3}};
  for (const auto& r : records) {
    reg->Update(r.id, [&](Session& s) {
      s.ClaudePID = r.pid;
      s.LastSeen = now.Add(-base::minutes(r.minutes_ago));
    });
  }

  std::vector<std::string> asked;
  // Answers true for each record it is asked about, so "dead" is listed here too; pid 12 is first
  // turned down in the LiveByProcess call below.
  auto live = reg->LiveBy([&](const Session& s) {
    asked.push_back(s.SessionID);
    // Runs with no lock held: calling the registry must not deadlock.
    EXPECT_TRUE(reg->Get(s.SessionID).has_value());
    return true;
  });
  EXPECT_EQ(IDs(live), (std::vector<std::string>{"dead", "alive-new", "alive-old"}));
  // A record without a process is left out before the callback is asked, not merely dropped from
  // the result.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "no-pid"), 0);

  auto byProcess = reg->LiveByProcess([](std::int64_t pid) { return pid != 12; });
  EXPECT_EQ(IDs(byProcess), (std::vector<std::string>{"alive-new", "alive-old"}));
}

TEST_F(RegistryTest, PruneDropsOldRecordsWithItsExceptions) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  const base::Time now = At("2025-06-10T12:00:00Z");
  const base::Duration day = base::hours(24);
  // For (api, nova) the newest, pair-4d, is protected, and pair-5d and pair-6d may go.
  // other-voice-5d is alone in (api, echo) and so protected. A pair counts only when project and
  // voice are both set, so no-voice-4d and no-project-4d may go although nothing newer shares
  // their values. The 72-hour limit is inclusive: exactly-72h may go, the one a minute younger may
  // not.
  SeenAgo(*reg, "pair-4d", now, 4 * day, "api", "nova");
  SeenAgo(*reg, "pair-5d", now, 5 * day, "api", "nova");
  SeenAgo(*reg, "pair-6d", now, 6 * day, "api", "nova");
  SeenAgo(*reg, "other-voice-5d", now, 5 * day, "api", "echo");
  SeenAgo(*reg, "no-voice-4d", now, 4 * day, "api", "");
  SeenAgo(*reg, "no-project-4d", now, 4 * day, "", "nova");
  SeenAgo(*reg, "exactly-72h", now, base::hours(72), "web", "");
  SeenAgo(*reg, "just-under-72h", now, base::hours(72) - base::minutes(1), "web", "");
  SeenAgo(*reg, "held-10d", now, 10 * day, "docs", "");
  // Clears the changed mark, so the write at the end of the test can only come from Prune.
  ASSERT_TRUE(reg->Save());

  std::vector<std::string> asked;
  const int removed = reg->Prune(now, [&](const Session& s) {
    asked.push_back(s.SessionID);
    return s.SessionID == "held-10d";
  });

  // Six candidates less held-10d, which the callback holds.
  EXPECT_EQ(removed, 5);
  std::vector<std::string> left = IDs(reg->All());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"held-10d", "just-under-72h", "other-voice-5d", "pair-4d"}));
  // Only candidates are offered to keep; protected and young records are not.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"exactly-72h", "held-10d", "no-project-4d", "no-voice-4d",
                                             "pair-5d", "pair-6d"}));

  // Removing marked the table changed.
  WriteAll(path_, "before");
  ASSERT_TRUE(reg->Save());
  EXPECT_NE(ReadAll(path_), "before");
}

TEST_F(RegistryTest, PruneSparesARecordRefreshedWhileKeepRuns) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  const base::Time now = At("2025-06-10T12:00:00Z");
  // Both are past the 72 hours and have no project or voice, so both are offered to the callback.
  SeenAgo(*reg, "revived", now, base::hours(100));
  SeenAgo(*reg, "gone", now, base::hours(100));
  const int removed = reg->Prune(now, [&](const Session& s) {
    // keep runs with no lock held and may change the registry.
    if (s.SessionID == "revived") reg->Update("revived", [&](Session& r) { r.LastSeen = now; });
    return false;
  });
  // The callback holds neither record, so "revived" survives by its new LastSeen alone: Prune has
  // to look at the age again after the callback, before it erases.
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(reg->Get("revived"));
  EXPECT_FALSE(reg->Get("gone"));
}

TEST_F(RegistryTest, PruneThatRemovesNothingLeavesTheRegistryClean) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  const base::Time now = At("2025-06-10T12:00:00Z");
  SeenAgo(*reg, "young", now, base::hours(1));
  SeenAgo(*reg, "held", now, base::hours(200));
  SeenAgo(*reg, "newest-of-pair", now, base::hours(200), "api", "nova");
  ASSERT_TRUE(reg->Save());
  WriteAll(path_, "before");

  // Each record stays for a different reason: "young" by its age, "held" by the callback,
  // "newest-of-pair" by being the newest of its project and voice.
  EXPECT_EQ(reg->Prune(now, [](const Session& s) { return s.SessionID == "held"; }), 0);
  // At 300 hours before `now`, records seen 200 hours before `now` still lie 100 hours ahead.
  EXPECT_EQ(reg->Prune(now.Add(-base::hours(300))), 0) << "nothing is old yet";
  ASSERT_TRUE(reg->Save());
  EXPECT_EQ(ReadAll(path_), "before");
  EXPECT_EQ(reg->All().size(), 3u);

  // Without a keep function the held record goes.
  EXPECT_EQ(reg->Prune(now), 1);
  EXPECT_FALSE(reg->Get("held"));
}

TEST_F(RegistryTest, ConcurrentUseKeepsEveryChange) {
  auto reg = Open();
  ASSERT_TRUE(reg);
  constexpr int kThreads = 4;
  constexpr int kUpdates = 200;
  // Atomic because several threads may set it. It is checked once, after the join.
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        // A read and a write in one change: if two threads could run it at once, increments would
        // be lost and the total would fall short of 4 * 200 = 800.
        reg->Update("shared", [](Session& s) { ++s.Ordinal; });
        reg->Update("t" + std::to_string(t), [&](Session& s) { s.Ordinal = i; });
        (void)reg->All();
        (void)reg->Live(base::hours(1));
        // Each thread saves at i = 0, 50, 100 and 150, so saves can overlap with each other and
        // with updates.
        if (i % 50 == 0 && !reg->Save()) failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(reg->Get("shared")->Ordinal, kThreads * kUpdates);
  // The last periodic save may come before many of the updates, so one more is needed before the
  // file is compared.
  ASSERT_TRUE(reg->Save());
  auto loaded = Registry::New(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ((*loaded)->Get("shared")->Ordinal, kThreads * kUpdates);
  // One shared record and one for each thread: 5.
  EXPECT_EQ((*loaded)->All().size(), static_cast<std::size_t>(kThreads + 1));
  EXPECT_EQ(DirNames(), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace pellora::registry
