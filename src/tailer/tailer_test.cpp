#include "tailer/tailer.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"

namespace pellora::tailer {
namespace {

using namespace std::chrono_literals;

// A parser that keeps lines "ok:<id>" as entries with that UUID.
std::optional<convo::Entry> parseOK(std::string_view line) {
  if (!base::HasPrefix(line, "ok:")) return std::nullopt;
  convo::Entry e;
  e.Type = "user";
  e.UUID = std::string(line.substr(3));
  return e;
}

// Collects what the handler and OnRestart receive.
struct Recorder {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::vector<std::string>>> batches;  // path, UUIDs
  std::vector<std::string> restarts;

  void onEntries(const std::string& path, const std::vector<convo::Entry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.UUID);
    std::lock_guard lock(mu);
    batches.emplace_back(path, std::move(ids));
    changed.notify_all();
  }
  void onRestart(const std::string& path) {
    std::lock_guard lock(mu);
    restarts.push_back(path);
    changed.notify_all();
  }
  // Every UUID handed over for `path`, in order.
  std::vector<std::string> idsOf(const std::string& path) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [p, ids] : batches) {
      if (p == path) out.insert(out.end(), ids.begin(), ids.end());
    }
    return out;
  }
  // Waits up to two seconds until `path` has been handed `want` in all.
  bool waitFor(const std::string& path, const std::vector<std::string>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (idsOf(path) == want) return true;
      std::unique_lock lock(mu);
      changed.wait_for(lock, 5ms);
    }
    return idsOf(path) == want;
  }
  std::size_t restartCount() {
    std::lock_guard lock(mu);
    return restarts.size();
  }
};

class TailerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = ::testing::TempDir() + "tailer_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)base::RemoveAll(root);
    ASSERT_TRUE(base::MkdirAll(base::Join(root, "proj"), 0700));
  }
  void TearDown() override { (void)base::RemoveAll(root); }

  std::unique_ptr<Tailer> make(base::Duration liveWindow = 24h) {
    auto t = std::make_unique<Tailer>(
        std::vector<std::string>{root}, 10ms, liveWindow,
        [this](const std::string& p, const std::vector<convo::Entry>& e) { rec.onEntries(p, e); },
        [](const std::string&) { return convo::Parser(parseOK); }, std::vector<std::string>{});
    t->OnRestart = [this](const std::string& p) { rec.onRestart(p); };
    return t;
  }
  std::string file(const std::string& name) { return base::Join(root, "proj", name); }
  void write(const std::string& path, const std::string& text) { ASSERT_TRUE(base::WriteFile(path, text, 0600)); }
  // Replaces the file whole, so the tailer never sees it half written.
  void replace(const std::string& path, const std::string& text) {
    write(path + ".tmp", text);
    ASSERT_TRUE(base::Rename(path + ".tmp", path));
  }
  void append(const std::string& path, const std::string& text) { ASSERT_TRUE(base::AppendFile(path, text, 0600)); }
  static void age(const std::string& path, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  std::string root;
  Recorder rec;
};

TEST_F(TailerTest, AQuietFileIsDroppedAndTakenBackWhereItWasLeft) {
  const std::string a = file("a.jsonl");
  write(a, "ok:1\n");
  auto t = make(1h);
  std::vector<std::string> quieted;
  t->OnQuiet = [&](const std::string& p) { quieted.push_back(p); };
  t->Poll();
  t->Sync(a);
  ASSERT_EQ(rec.idsOf(a), std::vector<std::string>{"1"});

  age(a, 2h);
  t->Poll();
  EXPECT_TRUE(t->Tracked().empty());
  EXPECT_EQ(quieted, std::vector<std::string>{a});
  EXPECT_TRUE(t->Discover().empty()) << "unchanged, it stays quiet";

  // An append brings it back through discovery, read on from its place.
  append(a, "ok:2\n");
  EXPECT_EQ(t->Discover(), std::vector<std::string>{a});
  t->Poll();
  EXPECT_EQ(rec.idsOf(a), (std::vector<std::string>{"1", "2"}));

  // A Sync takes it back too.
  age(a, 2h);
  t->Poll();
  ASSERT_TRUE(t->Tracked().empty());
  append(a, "ok:3\n");
  age(a, 2h);
  t->Sync(a);
  EXPECT_EQ(rec.idsOf(a), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(rec.restartCount(), 0u);
}

TEST_F(TailerTest, FollowsAppendsRewritesAndNewFiles) {
  const std::string a = file("a.jsonl");
  write(a, "ok:1\nbad line\nnot ok\nok:2\n");
  auto t = make();
  base::Signal stop;
  std::thread loop([&] { t->Run(stop, 30ms); });

  EXPECT_TRUE(rec.waitFor(a, {"1", "2"})) << "bad lines between good ones are dropped";

  // A line without its line feed waits for it.
  append(a, "ok:3");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.idsOf(a), (std::vector<std::string>{"1", "2"}));
  append(a, "\nok:4\n");
  EXPECT_TRUE(rec.waitFor(a, {"1", "2", "3", "4"}));

  // Rewritten from the start with a new first line and a new size.
  replace(a, "ok:new-head\nok:5\n");
  EXPECT_TRUE(rec.waitFor(a, {"1", "2", "3", "4", "new-head", "5"}));
  EXPECT_EQ(rec.restartCount(), 1u);

  // Truncated to a shorter length with the same head: a restart too.
  replace(a, "ok:new-head\n");
  EXPECT_TRUE(rec.waitFor(a, {"1", "2", "3", "4", "new-head", "5", "new-head"}));
  EXPECT_EQ(rec.restartCount(), 2u);

  // A new file under the root is found by discovery.
  const std::string b = file("b.jsonl");
  write(b, "ok:b1\n");
  EXPECT_TRUE(rec.waitFor(b, {"b1"}));

  // A file that the patterns do not reach is left alone.
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "proj", "deeper"), 0700));
  write(base::Join(root, "proj", "deeper", "c.jsonl"), "ok:c\n");
  write(file("notes.txt"), "ok:n\n");
  std::this_thread::sleep_for(80ms);
  stop.Close();
  loop.join();
  EXPECT_EQ(t->Tracked().size(), 2u);
}

TEST_F(TailerTest, StartWindows) {
  // Old: only what is appended later.
  const std::string old = file("old.jsonl");
  write(old, "ok:before\n");
  age(old, 2h);
  // Recent and big: its last 4 MiB, the cut first line dropped.
  const std::string big = file("big.jsonl");
  std::string text = "ok:first\n";
  const std::string line = "ok:" + std::string(1020, 'x') + "\n";  // 1 KiB lines
  while (text.size() < 10u << 20) text += line;
  text += "ok:last\n";
  write(big, text);

  auto t = make(1h);
  EXPECT_EQ(t->Discover().size(), 2u);
  t->Poll();
  EXPECT_TRUE(rec.idsOf(old).empty());
  const std::vector<std::string> got = rec.idsOf(big);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "last");
  EXPECT_EQ(std::count(got.begin(), got.end(), "first"), 0);
  // 4 MiB hold 4096 lines of 1 KiB; the cut one and "last" make the count.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kStartWindow / line.size()));

  // The old file went quiet at that poll; discovery takes it back once it
  // changes, from its end.
  append(old, "ok:after\n");
  EXPECT_EQ(t->Discover(), std::vector<std::string>{old});
  t->Poll();
  EXPECT_EQ(rec.idsOf(old), std::vector<std::string>{"after"});
}

TEST_F(TailerTest, FingerprintOfAnIncompleteFirstLine) {
  const std::string a = file("a.jsonl");
  write(a, "ok:sta");
  EXPECT_FALSE(fingerprintOf(a));
  auto t = make();
  t->Sync(a);
  EXPECT_TRUE(rec.idsOf(a).empty());
  append(a, "rt\nok:2\n");
  t->Sync(a);
  EXPECT_EQ(rec.idsOf(a), (std::vector<std::string>{"start", "2"}));
  EXPECT_EQ(rec.restartCount(), 0u) << "the first fingerprint is not a rewrite";

  // A head longer than 8 KiB: the first 8 KiB decide.
  const std::string longHead = "ok:" + std::string(9000, 'h');
  write(a, longHead + "\n");
  const auto fp = fingerprintOf(a);
  ASSERT_TRUE(fp);
  write(a, longHead + "-and-more\n");
  EXPECT_EQ(fingerprintOf(a), fp);
}

TEST_F(TailerTest, SyncExpectAndRoots) {
  auto t = make();
  // Sync of a missing path does nothing; of a file outside the roots adopts it.
  t->Sync(file("missing.jsonl"));
  EXPECT_TRUE(t->Tracked().empty());
  const std::string outside = ::testing::TempDir() + "tailer_outside_" + std::to_string(::getpid()) + ".log";
  write(outside, "ok:o\n");
  t->Sync(outside);
  EXPECT_EQ(rec.idsOf(outside), std::vector<std::string>{"o"});
  append(outside, "ok:o2\n");
  t->Poll();
  EXPECT_EQ(rec.idsOf(outside), (std::vector<std::string>{"o", "o2"}));
  (void)base::Remove(outside);

  // Expect outside every root does nothing.
  t->Expect("/elsewhere/x/y.jsonl");
  t->Expect("");
  // Expect of an existing file under a root reads it at once.
  const std::string now = file("now.jsonl");
  write(now, "ok:n\n");
  t->Expect(now);
  EXPECT_EQ(rec.idsOf(now), std::vector<std::string>{"n"});
  // Expect of a file not there yet: adopted by the first poll once it is.
  const std::string later = file("later.jsonl");
  t->Expect(later);
  t->Poll();
  EXPECT_TRUE(rec.idsOf(later).empty());
  write(later, "ok:l\n");
  t->Poll();
  EXPECT_EQ(rec.idsOf(later), std::vector<std::string>{"l"});

  // A root that differs only by a trailing separator adds nothing; a new
  // root is globbed by the next discovery.
  t->AddRoot(root + "/");
  const std::string other = root + "-second";
  (void)base::RemoveAll(other);
  ASSERT_TRUE(base::MkdirAll(base::Join(other, "p"), 0700));
  write(base::Join(other, "p", "s.jsonl"), "ok:s\n");
  EXPECT_EQ(t->Discover().size(), 0u);
  t->AddRoot(other + "//");
  EXPECT_EQ(t->Discover(), std::vector<std::string>{base::Join(other, "p", "s.jsonl")});
  (void)base::RemoveAll(other);
}

TEST_F(TailerTest, ConcurrentSyncsHandOverEachLineOnce) {
  const std::string a = file("a.jsonl");
  write(a, "");
  auto t = make();
  t->Sync(a);
  std::atomic<bool> done{false};
  std::vector<std::thread> syncers;
  for (int i = 0; i < 4; ++i) {
    syncers.emplace_back([&] {
      while (!done) t->Sync(a);
    });
  }
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    append(a, "ok:" + std::to_string(i) + "\n");
    want.push_back(std::to_string(i));
  }
  t->Sync(a);
  done = true;
  for (auto& s : syncers) s.join();
  EXPECT_EQ(rec.idsOf(a), want);
}

}  // namespace
}  // namespace pellora::tailer
