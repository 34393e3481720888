/*
 * Checks the backlog store through its public methods and through the file it leaves behind. Most
 * tests describe records as short Specs, let StoreFixture write them to a file and load it, run an
 * operation, and compare the ids in store order. The clock is mostly fixed at kNow, so ages are
 * exact to the nanosecond. Some tests open a second store on the same path to see what was really
 * saved, while Writes tells whether an operation saved at all.
 */
#include "backlog/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backlog/dir_testing.h"
#include "json/record.h"

namespace pellora::backlog {
namespace {

using protocol::BacklogItem;

// Record times are counted back from this instant and the fixture's clock returns it, so no age
// changes while a test runs.
const base::Time kNow = base::Time::Unix(1'800'000'000, 0);

// With the defaults a record is one minute old, waiting and without need of input. Records left at
// the default age have equal times, so their store order decides which is oldest.
struct Spec {
  std::string id;
  bool needs_input = false;
  bool digested = false;
  base::Duration age = base::minutes(1);
};

// Text and session id follow from the id, so a test can tell an untouched record, such as
// "briefing b", from a changed one.
BacklogItem Record(const Spec& s) {
  BacklogItem item;
  item.id = s.id;
  item.session_id = "s-" + s.id;
  item.text = "briefing " + s.id;
  item.needs_input = s.needs_input;
  item.digested = s.digested;
  item.ts = kNow.Add(-s.age);
  return item;
}

std::vector<std::string> IDs(const std::vector<BacklogItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

// A store at dir/state/backlog.json whose clock stands at kNow, holding
// `records` in that order (written as a file, then loaded).
struct StoreFixture {
  explicit StoreFixture(const std::vector<Spec>& records = {}, std::int64_t max_items = 50) {
    // Without records neither the file nor its directory is made, so the first save has to create
    // both.
    if (!records.empty()) {
      std::vector<BacklogItem> items;
      for (const Spec& s : records) items.push_back(Record(s));
      std::filesystem::create_directories(dir.Path("state"));
      // Written straight to the file because Enqueue would reorder needs-input records and refuse
      // expired ones. Duplicate ids and digested records can be set up this way too.
      TestDir::Write(path, *json::Encode(items));
    }
    auto made = New(path, base::hours(12), max_items, [] { return kNow; });
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    store = std::move(*made);
  }

  // Whether an operation wrote the file: it is removed first.
  template <class Op>
  bool Writes(Op op) {
    // The store works from memory, so deleting the file does not disturb it, and a file found
    // afterwards can only come from `op`.
    std::filesystem::remove(path);
    op();
    return TestDir::Exists(path);
  }

  TestDir dir;
  // Initialised from `dir`, so it must stay declared after it. The constructor body uses both.
  std::string path = dir.Path("state/backlog.json");
  std::unique_ptr<Store> store;
};

TEST(StoreTest, FirstEnqueueCreatesThePrivateDirectoryAndFile) {
  StoreFixture f;
  EXPECT_TRUE(f.store->Items().empty());
  // Opening and reading a store with no file creates nothing.
  EXPECT_FALSE(TestDir::Exists(f.path));

  BacklogItem item = Record({"u1"});
  // The time is cleared so that Enqueue has to supply it.
  item.ts = base::Time();
  ASSERT_TRUE(f.store->Enqueue(item));
  EXPECT_EQ(TestDir::Perm(f.dir.Path("state")), 0700u);
  EXPECT_EQ(TestDir::Perm(f.path), 0600u);
  const std::string text = TestDir::Read(f.path);
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"u1\",")) << text;
  EXPECT_TRUE(text.ends_with("}\n]\n")) << text;
  // The only name left is the file itself, so the save left no temporary file beside it.
  EXPECT_EQ(TestDir::Names(f.dir.Path("state")), std::vector<std::string>{"backlog.json"});

  // Stamped with the current time, and read back whole.
  auto again = New(f.path, base::hours(12), 50, [] { return kNow; });
  ASSERT_TRUE(again.has_value());
  auto items = (*again)->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ts, kNow);
  EXPECT_EQ(items[0].text, "briefing u1");
}

TEST(StoreTest, AFileThatCannotBeReadStopsTheStoreAndIsLeftAlone) {
  struct Case {
    std::string name;
    std::string content;  // written as the file; "<dir>" makes it a directory
    // Compared as a prefix, so a case may stop at "parsing P: " and leave the decoder's wording
    // open.
    std::string error;    // after "loading backlog from P: "
  };
  const Case cases[] = {
      {"empty", "", "parsing P: unexpected end of JSON input"},
      {"not a list", "{}", "parsing P: json: cannot unmarshal object into Go value of type []protocol.BacklogItem"},
      {"bad time", R"([{"id":"u1","ts":"yesterday"}])", "parsing P: "},
      {"a directory", "<dir>", "read P: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string path = dir.Path("backlog.json");
    if (c.content == "<dir>") {
      std::filesystem::create_directory(path);
    } else {
      TestDir::Write(path, c.content);
    }
    auto made = New(path, base::hours(12), 50);
    ASSERT_FALSE(made.has_value());
    std::string expected = "loading backlog from P: " + c.error;
    // Swaps the P of each "P:" for the real path and keeps the colon. The path ends in .json, so
    // the loop does not match its own output.
    for (std::size_t at; (at = expected.find("P:")) != std::string::npos;) expected.replace(at, 1, path);
    EXPECT_TRUE(made.error().Message().starts_with(expected)) << made.error().Message();
    // A refused file must keep its content, so that it can still be repaired by hand.
    if (c.content != "<dir>") {
      EXPECT_EQ(TestDir::Read(path), c.content);
    }
  }
}

// A JSON null loads as no records, unlike the empty file and the object in the test above, which
// are errors.
TEST(StoreTest, NullFileIsAnEmptyBacklog) {
  TestDir dir;
  TestDir::Write(dir.Path("backlog.json"), "null");
  auto made = New(dir.Path("backlog.json"), base::hours(12), 50);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->Count(), 0u);
}

TEST(StoreTest, LoadingPrunesByAgeThenDropsAsAFullStoreDoes) {
  std::vector<BacklogItem> items;
  // Six records for a limit of 3: "old" is exactly 12 hours old and "no-time" loses its time
  // below, so pruning takes both and leaves four for the count limit.
  for (const Spec& s : std::vector<Spec>{{"old", false, false, base::hours(12)},
                                         {"a"},
                                         {"no-time"},
                                         {"b"},
                                         {"c", false, true},
                                         {"d", false, true}}) {
    items.push_back(Record(s));
  }
  // Record always sets a time, so the key is erased from the JSON value instead; index 2 is
  // "no-time".
  json::Value file = json::ToValue(items);
  file[2].erase("ts");
  TestDir dir;
  TestDir::Write(dir.Path("backlog.json"), *json::Marshal(file));

  // a, b, c (digested), d (digested) over a limit of 3: the digested c goes.
  auto made = New(dir.Path("backlog.json"), base::hours(12), 3, [] { return kNow; });
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(IDs((*made)->Items()), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(StoreTest, ARecordExactlyMaxAgeOldIsPruned) {
  // The limit is exclusive: exactly 12 hours is too old, one nanosecond less is not.
  StoreFixture f({{"edge", false, false, base::hours(12)}, {"young", false, false, base::hours(12) - base::nanoseconds(1)}});
  EXPECT_EQ(IDs(f.store->Items()), std::vector<std::string>{"young"});
}

TEST(StoreTest, ARecordPastTheAgeLimitIsRefusedAndNothingIsWritten) {
  StoreFixture f({{"kept"}});
  bool wrote = f.Writes([&] {
    auto st = f.store->Enqueue(Record({"edge", false, false, base::hours(12)}));
    // A failing ASSERT returns from the lambda only; the checks after Writes still run.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalid));
    EXPECT_NE(st.error().Message().find("past the backlog's age limit of 12h0m0s"), std::string::npos)
        << st.error().Message();
  });
  EXPECT_FALSE(wrote);
  // One nanosecond inside the limit is accepted, so Enqueue and the prune agree on the boundary.
  ASSERT_TRUE(f.store->Enqueue(Record({"young", false, false, base::hours(12) - base::nanoseconds(1)})));
  EXPECT_EQ(IDs(f.store->Items()), (std::vector<std::string>{"kept", "young"}));
}

TEST(StoreTest, NeedsInputBriefingsLineUpBehindTheOnesAtTheFront) {
  StoreFixture f({{"A", true}, {"B"}});
  ASSERT_TRUE(f.store->Enqueue(Record({"N", true})));
  EXPECT_EQ(IDs(f.store->Items()), (std::vector<std::string>{"A", "N", "B"}));

  StoreFixture restored({{"A", true}});
  // Restore puts B in front although it needs no input. The next needs-input record goes before
  // the first record without that need, which is now B at index 0, so the order becomes N, B, A.
  ASSERT_TRUE(restored.store->Restore(Record({"B"})));
  ASSERT_TRUE(restored.store->Enqueue(Record({"N", true})));
  EXPECT_EQ(IDs(restored.store->Items()), (std::vector<std::string>{"N", "B", "A"}));
}

TEST(StoreTest, TheCountLimitDropsTheOldestDigestedThenOldestWaitingNeverTheNewOne) {
  struct Case {
    std::string name;
    std::vector<Spec> stored;
    Spec added;
    std::vector<std::string> kept;
  };
  const base::Duration m = base::minutes(1);
  // Each case stores three records under a limit of 3, so the arrival costs exactly one. In the
  // needs-input arrival with a digested b, the list is briefly new, a, b, c and then loses b. In
  // the last case the new record is the only one without need of input, but it is protected, so
  // the choice falls to the oldest of the others: a, first among equal times.
  const Case cases[] = {
      {"the oldest waiting briefing goes, not the new one",
       {{"a", false, false, 2 * m}, {"b", false, false, 3 * m}, {"c", false, false, 2 * m}},
       {"new"},
       {"a", "c", "new"}},
      {"equal times: the first in store order", {{"a"}, {"b"}, {"c"}}, {"new"}, {"b", "c", "new"}},
      {"a digested record goes first", {{"a"}, {"b", false, true}, {"c"}}, {"new"}, {"a", "c", "new"}},
      {"even for a needs-input arrival", {{"a"}, {"b", false, true}, {"c"}}, {"new", true}, {"new", "a", "c"}},
      {"the oldest not needing input", {{"a", true}, {"b"}, {"c", true}}, {"new", true}, {"a", "new", "c"}},
      {"all need input: the oldest of them", {{"a", true}, {"b", true, false, 5 * m}, {"c", true}}, {"new", true},
       {"a", "c", "new"}},
      {"only the new one waits without needing input: still kept",
       {{"a", true}, {"b", true}, {"c", true}},
       {"new"},
       {"b", "c", "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f(c.stored, /*max_items=*/3);
    ASSERT_TRUE(f.store->Enqueue(Record(c.added)));
    EXPECT_EQ(IDs(f.store->Items()), c.kept);
    // A second store on the same file shows that the shortened list was saved in the same order.
    auto reloaded = New(f.path, base::hours(12), 3, [] { return kNow; });
    EXPECT_EQ(IDs((*reloaded)->Items()), c.kept);
  }
}

TEST(StoreTest, FiftyWaitingPlusOneKeepTheNewOneAndSixtyLoadAsFifty) {
  std::vector<Spec> fifty;
  // Ages run from 60 minutes for w0 down to 11 for w49, so w0 is the oldest and makes room for the
  // new record.
  for (int i = 0; i < 50; ++i) fifty.push_back({"w" + std::to_string(i), false, false, base::minutes(60 - i)});
  StoreFixture f(fifty);
  ASSERT_TRUE(f.store->Enqueue(Record({"new"})));
  auto ids = IDs(f.store->Items());
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "w1");
  EXPECT_EQ(ids.back(), "new");

  std::vector<Spec> sixty;
  for (int i = 0; i < 60; ++i) {
    // Every tenth record needs input and those with i % 7 == 3 are digested. Ages run from 100
    // down to 41 minutes, so none is pruned and only the count limit acts.
    sixty.push_back({"r" + std::to_string(i), i % 10 == 0, i % 7 == 3, base::minutes(100 - i)});
  }
  StoreFixture loaded(sixty);
  // Ten over: the nine digested (r3, r10, ..., r59 by sevens) go first,
  // then the oldest that does not need input (r1).
  auto kept = IDs(loaded.store->Items());
  ASSERT_EQ(kept.size(), 50u);
  for (const char* gone : {"r3", "r10", "r17", "r24", "r31", "r38", "r45", "r52", "r59", "r1"}) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), gone), 0) << gone;
  }
  // r0 is the oldest of all, but it needs input, so r1 went in its place.
  EXPECT_EQ(kept.front(), "r0");
}

TEST(StoreTest, RestorePutsANewRecordAtTheVeryFrontAndLeavesAKnownOneAlone) {
  StoreFixture f({{"a", true}, {"b"}}, /*max_items=*/2);
  BacklogItem changed = Record({"b"});
  changed.text = "changed";
  // A record with a known id is dropped without a save, and the stored text wins over the restored
  // one.
  EXPECT_FALSE(f.Writes([&] { ASSERT_TRUE(f.store->Restore(changed)); }));
  EXPECT_EQ(f.store->Items()[1].text, "briefing b");

  EXPECT_TRUE(f.Writes([&] { ASSERT_TRUE(f.store->Restore(Record({"r"}))); }));
  EXPECT_EQ(IDs(f.store->Items()), (std::vector<std::string>{"r", "a", "b"}));  // above the limit until an Enqueue
}

TEST(StoreTest, DigestedRecordsAreHiddenFromTheWaitingViews) {
  StoreFixture f({{"a", false, true}, {"b"}, {"c", false, true}});
  EXPECT_EQ(IDs(f.store->Waiting()), std::vector<std::string>{"b"});
  EXPECT_EQ(f.store->Count(), 1u);
  EXPECT_EQ(IDs(f.store->Items()), (std::vector<std::string>{"a", "b", "c"}));

  auto next = f.store->PopNext();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->id, "b");
  // Only digested records are left, so there is nothing to pop and nothing is saved.
  EXPECT_FALSE(f.Writes([&] { EXPECT_FALSE(f.store->PopNext().has_value()); }));

  std::optional<BacklogItem> popped;
  // PopID ignores the digested flag, unlike PopNext.
  EXPECT_TRUE(f.Writes([&] { popped = f.store->PopID("c"); }));
  ASSERT_TRUE(popped.has_value());
  EXPECT_TRUE(popped->digested);
  EXPECT_EQ(IDs(f.store->Items()), std::vector<std::string>{"a"});
}

TEST(StoreTest, DigestedFlagsChangeEveryRecordOfAnIDAndSaveOnlyOnChange) {
  // Two records share the id "a", which loading allows; both must change together.
  StoreFixture f({{"a"}, {"x"}, {"a"}});
  const std::vector<std::string> none;
  const std::vector<std::string> a{"a"};
  EXPECT_FALSE(f.Writes([&] { ASSERT_TRUE(f.store->MarkDigested(none)); }));
  EXPECT_TRUE(f.Writes([&] { ASSERT_TRUE(f.store->MarkDigested(a)); }));
  EXPECT_EQ(IDs(f.store->Waiting()), std::vector<std::string>{"x"});
  // The flags are already set, so this second call must not write.
  EXPECT_FALSE(f.Writes([&] { ASSERT_TRUE(f.store->MarkDigested(a)); }));
  EXPECT_TRUE(f.Writes([&] { ASSERT_TRUE(f.store->UnmarkDigested(a)); }));
  EXPECT_EQ(f.store->Count(), 3u);
}

TEST(StoreTest, UpdateAndPopIDActOnTheFirstRecordOfAnID) {
  StoreFixture f({{"a"}, {"a"}});
  base::Result<bool> found;
  EXPECT_FALSE(f.Writes([&] { found = f.store->Update("zz", [](BacklogItem&) {}); }));
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);

  // Update cannot tell whether the function changed anything, so even an empty one leads to a
  // save.
  EXPECT_TRUE(f.Writes([&] { found = f.store->Update("a", [](BacklogItem&) {}); }));
  EXPECT_TRUE(*found);
  ASSERT_TRUE(*f.store->Update("a", [](BacklogItem& item) { item.text = "first"; }));
  ASSERT_TRUE(*f.store->Attach("a", json::Value{{"kind", "card"}}, {protocol::BriefingOption{.id = "o1"}}));

  auto items = f.store->Items();
  EXPECT_EQ(items[0].text, "first");
  EXPECT_EQ(items[0].scene, (json::Value{{"kind", "card"}}));
  ASSERT_EQ(items[0].options.size(), 1u);
  // The second record with the same id keeps its text and gets no scene.
  EXPECT_EQ(items[1].text, "briefing a");
  EXPECT_TRUE(items[1].scene.is_null());

  // Once the first record is out, the same id reaches the second.
  EXPECT_EQ(f.store->PopID("a")->text, "first");
  EXPECT_EQ(f.store->PopID("a")->text, "briefing a");
}

TEST(StoreTest, AFailedSaveIsReportedKeepsTheChangeAndLeavesNoTemporaryFile) {
  StoreFixture f;
  // The fixture opened its store while nothing was at this path, so loading succeeded; only saving
  // meets the directory.
  std::filesystem::create_directories(f.path + "/in-the-way");  // rename cannot replace it
  auto saved = f.store->Enqueue(Record({"u1"}));
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().Message().find("rename"), std::string::npos) << saved.error().Message();
  // The listing shows the blocking directory alone, so the temporary file was cleaned up after the
  // failed rename.
  EXPECT_EQ(TestDir::Names(f.dir.Path("state")), std::vector<std::string>{"backlog.json"});
  EXPECT_EQ(TestDir::Names(f.path), std::vector<std::string>{"in-the-way"});
  EXPECT_EQ(f.store->Count(), 1u);
  // Clear fails to save as well, but it has already emptied the memory, u1 included. That is why
  // the file written next holds u2 alone.
  EXPECT_FALSE(f.store->Clear());

  // The next save that succeeds writes what stood in memory.
  std::filesystem::remove_all(f.path);
  ASSERT_TRUE(f.store->Enqueue(Record({"u2"})));
  auto reloaded = New(f.path, base::hours(12), 50, [] { return kNow; });
  EXPECT_EQ(IDs((*reloaded)->Items()), std::vector<std::string>{"u2"});
}

TEST(StoreTest, AStoreWithoutAPathLivesInMemory) {
  // An age and a count of zero select the defaults. A limit of zero taken literally would refuse
  // the record below, which is a minute old.
  auto made = New("", base::Duration(0), 0, [] { return kNow; });
  ASSERT_TRUE(made.has_value());
  Store& store = **made;
  ASSERT_TRUE(store.Enqueue(Record({"a"})));
  ASSERT_TRUE(store.Restore(Record({"b"})));
  const std::vector<std::string> ids{"a"};
  ASSERT_TRUE(store.MarkDigested(ids));
  ASSERT_TRUE(store.Update("b", [](BacklogItem&) {}).has_value());
  // Of the two records a is digested, so only b counts.
  EXPECT_EQ(store.Count(), 1u);
  ASSERT_TRUE(store.Clear());
  EXPECT_TRUE(store.Items().empty());
}

}  // namespace
}  // namespace pellora::backlog
