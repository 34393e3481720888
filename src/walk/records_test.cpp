/*
 * Pins the exact JSON of the records and the behaviour of the Snippet and Tour methods. Records
 * are built in place, encoded to text and compared as a whole or by a telling substring, so key
 * order and left-out keys are checked along with the values. The snapshot tests change a tour
 * under its lock, as its owners must, and look only at copies.
 */
#include "walk/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "json/record.h"

namespace pellora::walk {
namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. On failure
// the empty string makes the caller's comparison fail too.
std::string encoded(const auto& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

TEST(WalkRecords, RowsWriteTheirKindAsANumberAndLeaveOutZeroLines) {
  EXPECT_EQ(encoded(Row{' ', 7, 7, "x := 1"}), R"({"kind":32,"old":7,"new":7,"text":"x := 1"})");
  EXPECT_EQ(encoded(Row{'+', 0, 7, "y"}), R"({"kind":43,"new":7,"text":"y"})");
  EXPECT_EQ(encoded(Row{'-', 3, 0, ""}), R"({"kind":45,"old":3,"text":""})");
}

TEST(WalkRecords, SnippetSpanAndHasLookAtNewLinesOnly) {
  Snippet s;
  EXPECT_EQ(s.Span(), std::make_pair(0, 0));
  // The old-side numbers 4, 5 and 6 all lie below 9, so a Span that looked at Old would start too
  // low.
  s.Rows = {{'-', 4, 0, "a"}, {' ', 5, 9, "b"}, {'+', 0, 10, "c"}, {'-', 6, 0, "d"}, {'+', 0, 12, "e"}};
  EXPECT_EQ(s.Span(), std::make_pair(9, 12));
  EXPECT_TRUE(s.Has(10));
  EXPECT_FALSE(s.Has(4)) << "an old-side number is not a line the snippet shows";
}

TEST(WalkRecords, MaterialJSONWritesPointedListsAndElapsedNanoseconds) {
  Material m;
  m.Subject.Kind = "file";
  m.Title = "a.go";
  auto u = std::make_shared<Unit>();
  u->ID = "u1";
  u->Path = "a.go";
  u->Role = "source";
  m.Units.push_back(u);
  m.Elapsed = std::chrono::milliseconds(3);
  m.Source = nullptr;
  const std::string text = encoded(m);
  EXPECT_NE(text.find(R"("units":[{"id":"u1","path":"a.go","role":"source"}])"), std::string::npos) << text;
  // The closing brace in the pattern shows that nothing follows elapsed_ns, so the blank picked
  // was dropped. Three milliseconds are 3000000 nanoseconds.
  EXPECT_NE(text.find(R"("snippets":[],"groups":[],"lines":0,"elapsed_ns":3000000})"), std::string::npos) << text;
  EXPECT_EQ(text.find("visuals"), std::string::npos);
  EXPECT_EQ(text.find("missing"), std::string::npos);
}

TEST(WalkRecords, ProgressTimeIsWrittenUnderAt) {
  Progress p{.Step = "Reading the file", .Done = {"Finding what you mean"}};
  p.At = std::chrono::microseconds(1500);
  EXPECT_EQ(encoded(p), R"({"step":"Reading the file","done":["Finding what you mean"],"At":1500000})");
  Event e;
  e.Progress = std::make_shared<Progress>(p);
  // Set only to show that it adds nothing: the expected text below holds the progress key alone.
  e.Material = std::make_shared<Material>();
  EXPECT_EQ(encoded(e), R"({"progress":)" + encoded(p) + "}");
}

TEST(WalkRecords, SpokenJoinsTrimmedBeatsAndSkipsBlankOnes) {
  Tour t;
  // The middle beat is pure white space. Were it not skipped, two spaces would stand between the
  // sentences.
  t.Beats = {{.Kind = "gist", .Say = " The gist. "}, {.Kind = "map", .Say = " \n\t "}, {.Kind = "close", .Say = "Done."}};
  EXPECT_EQ(t.Spoken(), "The gist. Done.");
}

TEST(WalkRecords, SnapshotKeepsWhatWasThereWhenItWasTaken) {
  Tour t;
  t.Title = "T";
  t.Stops.push_back(Stop{.N = 1, .Title = "one"});
  Tour snap = t.Snapshot();
  {
    std::lock_guard lock(t.mu.m);
    t.Stops.push_back(Stop{.N = 2});
    // Changes a stop the snapshot already holds, not just the length of the list, so shared
    // elements would be noticed.
    t.Stops[0].Definitions = {Definition{.Symbol = "later"}};
  }
  ASSERT_EQ(snap.Stops.size(), 1u);
  EXPECT_TRUE(snap.Stops[0].Definitions.empty());
  EXPECT_EQ(snap.Title, "T");
  // The snapshot has a lock of its own, free to take.
  EXPECT_TRUE(snap.mu.m.try_lock());
  // try_lock took the mutex, and it must be free again before snap is destroyed.
  snap.mu.m.unlock();
}

TEST(WalkRecords, SnapshotsWhileStopsAreAddedSeeAWholePrefix) {
  Tour t;
  std::thread planner([&] {
    for (int n = 1; n <= 300; ++n) {
      // One hold of the lock covers both appends. That is why each snapshot must show as many
      // beats as stops.
      std::lock_guard lock(t.mu.m);
      t.Stops.push_back(Stop{.N = n});
      t.Beats.push_back(Beat{.Kind = "stop", .Stop = n});
    }
  });
  std::size_t last = 0;
  // Ends only after a snapshot with all 300 stops, so the planner has made its last append by the
  // time of the join.
  while (last < 300) {
    Tour snap = t.Snapshot();
    ASSERT_EQ(snap.Stops.size(), snap.Beats.size());
    for (std::size_t i = 0; i < snap.Stops.size(); ++i) ASSERT_EQ(snap.Stops[i].N, static_cast<int>(i) + 1);
    ASSERT_GE(snap.Stops.size(), last);
    last = snap.Stops.size();
  }
  planner.join();
}

TEST(WalkRecords, StopAndTourJSONOmitWhatIsEmpty) {
  Stop s{.N = 1, .Kind = "code", .Snippet = "x1", .Path = "a.go", .From = 3, .To = 4, .Say = "Here."};
  s.Deeper = Drill{.Path = "a.go"};
  EXPECT_EQ(encoded(s), R"({"n":1,"kind":"code","chapter":"","title":"","snippet":"x1","path":"a.go","from":3,)"
                        R"("to":4,"rows":[],"say":"Here.","evidence":[],"deeper":{"path":"a.go"}})");
  Tour t;
  t.Subject.Kind = "repo";
  const std::string text = encoded(t);
  // With timing directly after lines, the pattern also proves that big, fallback, dropped and
  // cached were left out.
  EXPECT_NE(text.find(R"("budget":{"seconds":0},"lines":0,"timing":{"resolve_ns":0,)"), std::string::npos) << text;
  // Searches for bare letters, so a new key or value containing "mu" would fail this check even
  // with the lock unwritten.
  EXPECT_EQ(text.find("mu"), std::string::npos);
}

}  // namespace
}  // namespace pellora::walk
