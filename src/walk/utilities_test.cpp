/*
 * Checks three helpers of the walk package that share no state: completing word markers, sorting
 * files into module folders, and gathering a flow without a progress callback. The first two
 * compare plain values. The last runs real git in a temporary repository.
 */
#include <gtest/gtest.h>

#include "walk/gather.h"
#include "walk/layout.h"
#include "walk/walk_testing.h"
#include "walk/wordmarkers.h"

namespace pellora::walk {
namespace {

TEST(WalkWordMarkers, AMarkedNameIsSaidWhereNothingElseWouldBe) {
  // A name is added before a joining word, a punctuation mark or the end of the text. Rows that
  // come back unchanged have the name said already, another kind of marker, a bracket in the name,
  // or a next word that merely begins like a joining word, as "inside" does.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"the fix in [[w:retryPolicy]] to the client", "the fix in [[w:retryPolicy]]retryPolicy to the client"},
      {"it calls [[w:flush]].", "it calls [[w:flush]]flush."},
      {"[[w:flush]]   , and then the rest", "[[w:flush]]flush, and then the rest"},
      {"it ends in [[ w: flush ]]", "it ends in [[ w: flush ]]flush"},
      {"[[w:a]] is and [[w:b]]\tthen more", "[[w:a]]a is and [[w:b]]b then more"},
      {"[[w:flush]]flushes the buffer", "[[w:flush]]flushes the buffer"},
      {"[[w:flush]] flushes the buffer", "[[w:flush]] flushes the buffer"},
      {"[[w:total]] totals", "[[w:total]] totals"},
      {"[[w:x]] inside", "[[w:x]] inside"},
      {"[[L12]] to here", "[[L12]] to here"},
      {"[[w:a[b]] to", "[[w:a[b]] to"},
      {"caf\u00e9 [[w:\u00e9t\u00e9]] and more", "caf\u00e9 [[w:\u00e9t\u00e9]]\u00e9t\u00e9 and more"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(completeWordMarkers(c.in), c.out) << c.in;
  // A name of 110 characters is the longest that is completed; at 111 the text stays as it was.
  const std::string name110(110, 'n');
  EXPECT_EQ(completeWordMarkers("[[w:" + name110 + "]]."), "[[w:" + name110 + "]]" + name110 + ".");
  const std::string name111(111, 'n');
  EXPECT_EQ(completeWordMarkers("[[w:" + name111 + "]]."), "[[w:" + name111 + "]].");
}

TEST(WalkModuleBuckets, FilesFallUnderTheFolderDirectlyBelowTheBase) {
  using Buckets = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(moduleBuckets("", {"a.ts", "src/b.ts", "src/c/d.ts"}),
            (Buckets{{"(top level)", {"a.ts"}}, {"src", {"src/b.ts", "src/c/d.ts"}}}));
  // Files directly in the base go under the base's own name, here "src", not under "(top level)".
  EXPECT_EQ(moduleBuckets("src/", {"src/b.ts", "src/c/d.ts", "src/main.ts", "src/api/server.ts"}),
            (Buckets{{"src", {"src/b.ts", "src/main.ts"}}, {"src/c", {"src/c/d.ts"}}, {"src/api", {"src/api/server.ts"}}}));
  EXPECT_TRUE(isSourceFile("src/main.ts"));
  EXPECT_FALSE(isSourceFile("docs/intro.md"));
  EXPECT_FALSE(isSourceFile("package-lock.json"));
  EXPECT_FALSE(isSourceFile("src/main_test.go"));
  EXPECT_FALSE(isSourceFile("Makefile"));
}

// Without a callback every step, the flow gatherer's own among them, goes
// nowhere.
TEST(WalkGather, NoProgressCallbackIsSilentProgress) {
  testing::WalkTempDir tmp;
  // The call inside Charge is the repository's one mention of "billing", hence one piece in one
  // file.
  testing::makeWalkRepo(tmp.Path(), {{"pay/charge.go", "package pay\n\nfunc Charge() {\n\tbilling()\n}\n"}});
  Gatherer g;
  g.Run = catchup::ExecRunner;
  Material m = g.Gather(base::Context::Background(), Subject{.Kind = "flow", .Dir = tmp.Path(), .Question = "billing"},
                        Budget{}, nullptr);
  EXPECT_EQ(m.Stats, "1 piece in 1 file, from 1 file that mention it");
}

}  // namespace
}  // namespace pellora::walk
