// Reply-arrival confirmations and the reply id tag of a queued message.
#include "daemon/replies/confirm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace pellora::daemon {
namespace {

TEST(ConfirmationsTest, TheTaggedReplyID) {
  struct Case {
    std::string text, id;
  } cases[] = {
      {R"(<channel source="pellora" reply_id="abc">hi</channel>)", "abc"},
      {R"(reply_id="abc" and more text)", "abc"},
      {R"(reply_id="" then text)", ""},
      {R"(reply_id="first" reply_id="second")", "first"},
      {R"(reply_id="no closing quote)", ""},
      {R"(reply_id=abc")", ""},
      {"no tag at all", ""},
      {R"(reply_id="a\"b")", "a\\"},  // taken as it stands, no unescaping
  };
  for (const auto& c : cases) EXPECT_EQ(replyIDIn(c.text), c.id) << c.text;
}

TEST(ConfirmationsTest, WaitsFireOnceAndOnlyForTheirLatestRegistration) {
  confirmations table;
  table.saw("early");  // nobody waits yet: lost
  base::Signal late = table.expect("early");
  EXPECT_FALSE(late.IsClosed());

  base::Signal first = table.expect("r1");
  base::Signal second = table.expect("r1");
  table.saw("r1");
  EXPECT_TRUE(second.IsClosed());
  EXPECT_FALSE(first.IsClosed());  // replaced, it never fires

  base::Signal forgotten = table.expect("r2");
  table.forget("r2");
  table.saw("r2");
  EXPECT_FALSE(forgotten.IsClosed());
}

TEST(ConfirmationsTest, TheDaemonsReplyIDsAreUniqueAndDifferBetweenRuns) {
  confirmations one, two;
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    ids.insert(one.newID());
    ids.insert(two.newID());
  }
  EXPECT_EQ(ids.size(), 200u);
  for (const auto& id : ids) {
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find('"'), std::string::npos);  // it must survive the tag
  }
}

}  // namespace
}  // namespace pellora::daemon
