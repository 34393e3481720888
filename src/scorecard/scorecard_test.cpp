/*
 * Exercises the event log against real files in a temporary directory, with a clock the tests move
 * by hand and log messages collected for comparison. Most cases either write a file first and then
 * open a store on it, to check what Open drops and rebuilds, or open a store on no file and record
 * into it. The exact text of the file is compared as well as what Read returns, because Read skips
 * broken lines silently and would hide damage.
 */
#include "scorecard/scorecard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/filesize_testing.h"
#include "base/strings.h"

namespace pellora::scorecard {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/pellora-scorecard-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    dir = made != nullptr ? made : "";
    path = dir + "/scorecard.jsonl";
  }
  ~StoreTest() override {
    // With an error code, remove_all reports a failed clean-up there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::unique_ptr<Store> open() {
    // Both lambdas capture the fixture, so changing now moves the clock of a store that is already
    // open, and logged gathers messages from Open as well as from later calls.
    auto s = Store::Open(path, base::LogFunc([this](std::string_view line) { logged.emplace_back(line); }),
                         [this] { return now; });
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Goes round the store, so a test can put down events of any age without Open or the clock
  // touching them. It replaces the whole file.
  void write(const std::vector<Event>& events) {
    std::string text;
    for (const auto& ev : events) text += *encodeEvent(ev) + "\n";
    writeText(text);
  }
  // Truncates the file. Tests that add lines pass fileText() plus the new text, which works
  // because the argument is read before the stream opens the file.
  void writeText(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string fileText() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The final line break is removed first; otherwise Split would give an extra empty line at the
  // end and the counts would be one too high.
  std::vector<std::string> lines() { return base::Split(base::TrimSuffix(fileText(), "\n"), "\n"); }

  std::string dir, path;
  base::Time now = base::Time::Unix(1'800'000'000, 0);
  std::vector<std::string> logged;
};

// Counts days of exactly 24 hours, the same way kKeepFor and kRebuildWindow are built, so the
// limits can be hit to the day.
base::Time daysBefore(base::Time t, int days) { return t.Add(-std::chrono::hours(24 * days)); }

TEST_F(StoreTest, MissingStoreAndEmptyPathRecordNothing) {
  Store::Record(nullptr, Event{.Kind = "briefing_made", .ID = "u1"});
  EXPECT_TRUE(Store::Unsettled(nullptr).empty());
  EXPECT_FALSE(Store::IsOpen(nullptr, "u1"));
  EXPECT_TRUE(Store::LastOf(nullptr, "briefing_made", base::Time()).IsZero());
  EXPECT_EQ(Store::Path(nullptr), "");

  auto s = Store::Open("");
  ASSERT_TRUE(s);
  (*s)->Record(Event{.Kind = "briefing_made", .ID = "u1"});
  EXPECT_FALSE((*s)->IsOpen("u1"));
  EXPECT_EQ((*s)->Path(), "");
}

TEST_F(StoreTest, FirstRecordCreatesTheFileWithModeAndLocalStamp) {
  auto s = open();
  EXPECT_TRUE(s->Unsettled().empty());
  // Opening alone must not create the file; the first Record does.
  EXPECT_FALSE(base::Exists(path));
  s->Record(Event{.Kind = "briefing_heard", .ID = "u9"});  // unknown id: still written
  auto info = base::Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(fileText(), "{\"ts\":\"" + now.FormatRFC3339Nano() + "\",\"kind\":\"briefing_heard\",\"id\":\"u9\"}\n");
  // A time given is kept, with its fraction and zone.
  s->Record(Event{.TS = *base::ParseRFC3339("2027-01-02T03:04:05.120+02:00"), .Kind = "app_crash"});
  // The trailing zero of the fraction is dropped, .120 becoming .12, while the +02:00 zone is kept
  // and not turned into local time.
  EXPECT_EQ(lines().back(), R"({"ts":"2027-01-02T03:04:05.12+02:00","kind":"app_crash"})");
}

TEST_F(StoreTest, LinesKeepKeyOrderAndTriStateBooleans) {
  // line holds only what follows the time stamp; the loop sets the same TS on each event and puts
  // the matching ts key in front.
  struct Case {
    Event ev;
    std::string line;
  } cases[] = {
      {Event{.Kind = "slash_command", .OK = false, .Detail = "/compact"},
       R"("kind":"slash_command","ok":false,"detail":"/compact"})"},
      {Event{.Kind = "slash_command", .Devices = 0, .MS = 0}, R"("kind":"slash_command"})"},
      {Event{.Kind = "needs_you_resolved", .Session = "s", .Via = "app", .MS = 20000, .Real = false, .Detail = "permission Bash"},
       R"("kind":"needs_you_resolved","session":"s","via":"app","ms":20000,"real":false,"detail":"permission Bash"})"},
      {Event{.Kind = "interruption", .ID = "u1", .Session = "s", .Via = "live", .Attending = true, .Devices = 2,
             .Device = "Phone"},
       R"("kind":"interruption","id":"u1","session":"s","via":"live","attending":true,"devices":2,"device":"Phone"})"},
  };
  for (const auto& c : cases) {
    Event ev = c.ev;
    ev.TS = now;
    auto line = encodeEvent(ev);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"ts\":\"" + now.FormatRFC3339Nano() + "\"," + c.line);
  }
  // Reads back what was written, to show that a false OK and a missing one stay different after
  // the round trip.
  write({Event{.TS = now, .Kind = "slash_command", .OK = false}, Event{.TS = now, .Kind = "x"}});
  auto back = Read(path, base::Time());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].OK, std::optional<bool>(false));
  EXPECT_EQ((*back)[1].OK, std::nullopt);
}

TEST_F(StoreTest, OpenDropsEventsOlderThan400Days) {
  // An event exactly at the cutoff must survive, since Open drops only what lies before it.
  const base::Time cutoff = now.Add(-kKeepFor);
  write({Event{.TS = daysBefore(now, 401), .Kind = "briefing_made", .ID = "u1"},
         Event{.TS = cutoff, .Kind = "app_crash"}, Event{.TS = now, .Kind = "app_crash"}});
  // Adds one line that is not JSON and one without a kind. Read skips both, so neither counts as
  // dropped: three events decode, two are kept, and the message says 1. The 400 days appear there
  // as 9600 hours.
  writeText(fileText() + "not json\n{\"ts\":\"" + now.FormatRFC3339Nano() + "\"}\n");
  auto s = open();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "scorecard: dropped 1 events older than 9600h0m0s");
  auto kept = lines();
  ASSERT_EQ(kept.size(), 2u);  // the broken and kind-less lines went with the rewrite
  EXPECT_EQ(kept[0], "{\"ts\":\"" + cutoff.FormatRFC3339Nano() + "\",\"kind\":\"app_crash\"}");
  EXPECT_EQ(base::Stat(path)->Perm(), 0600u);
  // A leftover temporary file would mean that the rewrite did not end with its rename.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(base::HasPrefix(entry.path().filename().string(), ".scorecard-"));
  }
}

TEST_F(StoreTest, OpenLeavesALogWithNothingOldAsItIs) {
  write({Event{.TS = daysBefore(now, 399), .Kind = "app_crash"}});
  // The broken line is the probe: any rewrite would remove it, so unchanged text proves that Open
  // did not touch the file.
  writeText(fileText() + "not json\n");
  const auto before = fileText();
  auto s = open();
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(fileText(), before);
}

TEST_F(StoreTest, OpenRebuildsTheOpenBriefingsOfTwoWeeks) {
  // The one-minute gap lets the checks tell Made, which stays at the first event, from Last, which
  // follows the latest.
  const base::Time made13 = daysBefore(now, 13), live = made13.Add(std::chrono::minutes(1));
  write({
      Event{.TS = daysBefore(now, 15), .Kind = "briefing_made", .ID = "u1", .Session = "s1"},
      Event{.TS = made13, .Kind = "briefing_made", .ID = "u2", .Session = "s2"},
      Event{.TS = live, .Kind = "briefing_live", .ID = "u2"},
      Event{.TS = live, .Kind = "briefing_live", .ID = "u7"},  // never made
      Event{.TS = made13, .Kind = "briefing_made", .ID = "u3"},
      Event{.TS = live, .Kind = "briefing_dismissed", .ID = "u3"},
  });
  auto s = open();
  auto open = s->Unsettled();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID, "u2");
  EXPECT_EQ(open[0].Session, "s2");
  EXPECT_EQ(open[0].State, "briefing_live");
  EXPECT_EQ(open[0].Made, made13);
  EXPECT_EQ(open[0].Last, live);
  EXPECT_FALSE(s->IsOpen("u1"));
  EXPECT_FALSE(s->IsOpen("u7"));
}

TEST_F(StoreTest, RecordChangesTheOpenSet) {
  auto s = open();
  s->Record(Event{.Kind = "briefing_made", .ID = "u2", .Session = "b"});
  // The later briefing gets the smaller id, so the order u2, u1 can only come from sorting by Made
  // and not from the map's order by id.
  now = now.Add(std::chrono::seconds(5));
  s->Record(Event{.Kind = "briefing_made", .ID = "u1", .Session = "a"});
  // This event carries no session, yet the check below expects "a": an update must not overwrite
  // what the made event stored.
  s->Record(Event{.Kind = "briefing_retained", .ID = "u1", .Via = "nobody attending"});
  auto open = s->Unsettled();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].ID, "u2");  // earliest made first
  EXPECT_EQ(open[1].State, "briefing_retained");
  EXPECT_EQ(open[1].Session, "a");
  s->Record(Event{.Kind = "briefing_lost", .ID = "u2"});
  EXPECT_FALSE(s->IsOpen("u2"));
  EXPECT_TRUE(s->IsOpen("u1"));
}

TEST_F(StoreTest, AFailedAppendIsLoggedAfterTheOpenSetChanged) {
  auto s = open();
  // The directory is made only after the store is open, because Open itself fails when the path is
  // a directory.
  std::filesystem::create_directory(path);  // the log cannot be opened for writing
  s->Record(Event{.Kind = "briefing_made", .ID = "u1"});
  EXPECT_TRUE(s->IsOpen("u1"));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(logged[0], "scorecard: recording briefing_made: open " + path)) << logged[0];
}

TEST_F(StoreTest, AFullDiskLosesOnlyTheEventItCut) {
  auto s = open();
  s->Record(Event{.Kind = "briefing_made", .ID = "u1", .Session = "s1"});
  auto first = base::Stat(path);
  ASSERT_TRUE(first);
  {
    // Room for half of the next line.
    base::basetest::ScopedFileSizeLimit full(static_cast<rlim_t>(first->size) + 30);
    // The detail alone is 100 bytes while the limit leaves 30, so the append is cut partway. The
    // limit ends with this block, before the next event is recorded.
    s->Record(Event{.Kind = "briefing_live", .ID = "u1", .Session = "s1", .Detail = std::string(100, 'x')});
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(logged[0], "scorecard: recording briefing_live: write " + path)) << logged[0];
  s->Record(Event{.Kind = "briefing_heard", .ID = "u1", .Session = "s1"});
  auto events = Read(path, base::Time());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u) << fileText();
  EXPECT_EQ((*events)[0].Kind, "briefing_made");
  EXPECT_EQ((*events)[1].Kind, "briefing_heard");
  // Read would skip a leftover half line without a word, so the raw line count is needed to show
  // that the failed append left nothing behind.
  EXPECT_EQ(lines().size(), 2u) << fileText();
}

TEST_F(StoreTest, AnOverlongLineIsSkippedAndCountedNotFatal) {
  write({Event{.TS = now, .Kind = "app_crash"}});
  // The kind is 2 MiB long, twice kMaxLine, and a normal event follows it to show that reading
  // goes on after the skipped line.
  writeText(fileText() + "{\"kind\":\"" + std::string(2 << 20, 'x') + "\"}\n" + *encodeEvent(Event{.TS = now, .Kind = "x"}) + "\n");
  auto events = Read(path, base::Time());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].Kind, "x");
  auto s = open();
  ASSERT_NE(s, nullptr);
  // A single message also shows that the overlong line did not set off a rewrite, which would have
  // logged a second one.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "scorecard: skipped 1 lines longer than 1 MiB in " + path);
}

TEST_F(StoreTest, OpenFailsOnAnUnreadableLog) {
  // Only a missing file counts as an empty log; a path that exists but cannot be read as a file is
  // an error.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(Store::Open(path));
}

TEST_F(StoreTest, ReadSinceAndLastOf) {
  // The app_crash events are out of time order on purpose: the newest, two days old, comes before
  // the three-day-old one, so LastOf fails here if it just takes the last match.
  write({Event{.TS = daysBefore(now, 7), .Kind = "scorecard_spoken"}, Event{.TS = daysBefore(now, 2), .Kind = "app_crash"},
         Event{.TS = daysBefore(now, 3), .Kind = "app_crash"}});
  auto s = open();
  EXPECT_TRUE(s->LastOf("scorecard_spoken", daysBefore(now, 6)).IsZero());
  // since is inclusive: an event exactly seven days old is found from seven days back, but not
  // from six as in the check above.
  EXPECT_EQ(s->LastOf("scorecard_spoken", daysBefore(now, 7)), daysBefore(now, 7));
  EXPECT_EQ(s->LastOf("app_crash", daysBefore(now, 30)), daysBefore(now, 2));
  EXPECT_EQ(Read(path, daysBefore(now, 3))->size(), 2u);
  EXPECT_TRUE(Read(dir + "/none.jsonl", base::Time())->empty());
}

TEST_F(StoreTest, ConcurrentRecordsGiveWholeLines) {
  auto s = open();
  const std::string detail(8000, 'd');
  {
    // Each jthread joins at the end of the block, so both writers are done before the file is
    // read.
    std::jthread a([&] {
      for (int i = 0; i < 50; ++i) s->Record(Event{.Kind = "a", .Detail = detail});
    });
    std::jthread b([&] {
      for (int i = 0; i < 50; ++i) s->Record(Event{.Kind = "b", .ID = "u" + std::to_string(i), .Detail = detail});
    });
  }
  auto events = Read(path, base::Time());
  ASSERT_TRUE(events);
  // Lines mixed by the two threads would fail to decode and lower this count; the raw line count
  // below catches fragments that Read would skip.
  EXPECT_EQ(events->size(), 100u);
  EXPECT_EQ(lines().size(), 100u);
}

}  // namespace
}  // namespace pellora::scorecard
