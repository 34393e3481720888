// The drivers' shared reply book: which reply an arrival is matched to, and
// which late statuses an app that connects is sent.
#include "daemon/replies/book.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/core/hub.h"
#include "daemon/replies/book_impl.h"

namespace pellora::daemon {

// The tests drive a book of minimal records, entirely in memory. They check three things:
// earliestLocked picks by booking time among the replies its predicate accepts, tell and replay
// keep and send one recent status per reply, and replyOfTag accepts only a full tag. Ages are set
// by moving timestamps back, so no test has to sleep.
struct bookTestReply : bookedReply {};
void to_json(json::Value& j, const bookTestReply& v) {
  json::Writer w(j);
  writeBookedHead(w, v);
}
void from_json(json::Reader& r, bookTestReply& v) { readBookedHead(r, v); }

namespace {

using namespace std::chrono_literals;

// Its path stays empty, so the save that add makes returns before writing a file.
struct testBook : replyBook<bookTestReply> {
  testBook() : replyBook("test replies", ".test-replies.json.*.tmp") {}
};

// At is set before add because the reply is shared with the book and guarded by mu from then on.
std::shared_ptr<bookTestReply> booked(testBook& book, const std::string& id, const std::string& text, base::Time at) {
  auto r = newBookedReply<bookTestReply>(id, "S", text, {}, "pane", "");
  r->At = at;
  book.add(r);
  return r;
}

TEST(ReplyBook, AnArrivalGoesToTheEarliestReplyItMatches) {
  testBook book;
  const base::Time now = base::Time::Now();
  booked(book, "b", "same", now.Add(-1s));
  booked(book, "a", "same", now);  // booked later, first in key order
  booked(book, "c", "other", now.Add(-5s));
  // Taken only after the replies are booked: add locks mu itself, and a std::mutex cannot be
  // locked twice by one thread.
  std::lock_guard lock(book.mu);
  auto sameText = [](const std::string&, const bookTestReply& r) { return r.Text == "same"; };
  EXPECT_EQ(book.earliestLocked(sameText), "b");
  EXPECT_EQ(book.earliestLocked([](const std::string& id, const bookTestReply& r) {
    return r.Text == "same" && id != "b";  // b already taken by an earlier entry
  }),
            "a");
  EXPECT_EQ(book.earliestLocked([](const std::string&, const bookTestReply&) { return false; }), "");
}

TEST(ReplyBook, AppsThatConnectGetTheLatestRecentStatusOfEachReply) {
  testBook book;
  book.tell(lateStatus("r1", protocol::ReplyState::kQueued, "queued"), 600s, nullptr);
  book.tell(lateStatus("r2", protocol::ReplyState::kFailed, "lost"), 600s, nullptr);
  book.tell(lateStatus("r1", protocol::ReplyState::kDelivered, "delivered to web"), 600s, nullptr);
  {
    std::lock_guard lock(book.mu);
    // Index 0 is r2 because telling r1 again erased its first status and appended the new one,
    // leaving r2, r1.
    book.resolved[0].ts = base::Time::Now().Add(-11min);  // r2's, told long ago
  }
  auto app = std::make_shared<hubClient>(nullptr);
  book.replay(app, 600s);
  std::vector<std::string> told;
  while (auto f = app->send.TryReceive()) {
    const auto* v = std::get_if<std::shared_ptr<const json::Value>>(&f->json);
    ASSERT_NE(v, nullptr);
    told.push_back((*v)->value("reply_id", "") + " " + (*v)->value("state", "") + " " + (*v)->value("detail", ""));
  }
  // r2 is 11 minutes old against 600s kept, and r1's "queued" was replaced, so one status remains.
  EXPECT_EQ(told, (std::vector<std::string>{"r1 delivered delivered to web"}));
  // Telling again drops what is older than the time kept.
  book.tell(lateStatus("r3", protocol::ReplyState::kFailed, "lost"), 600s, nullptr);
  // Telling r3 erased the expired r2, which leaves r1 and then r3.
  std::lock_guard lock(book.mu);
  ASSERT_EQ(book.resolved.size(), 2u);
  EXPECT_EQ(book.resolved[0].reply_id, "r1");
}

TEST(ReplyBook, TagsNameTheirReply) {
  // The prefix alone names no reply, and a missing colon or a capital P fails the prefix match.
  const std::pair<std::string, std::string> cases[] = {
      {"pellora:r-1", "r-1"}, {"pellora:", ""}, {"pellora", ""}, {"other:r-1", ""}, {"", ""}, {"Pellora:r", ""},
  };
  for (const auto& [tag, id] : cases) EXPECT_EQ(replyOfTag(tag), id) << tag;
}

}  // namespace
}  // namespace pellora::daemon
