/*
 * Checks the repair of lines that cite unknown ids, first through groundLine and then through its
 * helpers one by one. A fixed set of three ids plays the evidence, so any other id has to be
 * removed and reported.
 */
#include <gtest/gtest.h>

#include "catchup/answer.h"

namespace pellora::catchup {
namespace {

using Ids = std::vector<std::string>;

// Compares exactly, so "[[ pr:3 ]]" passes only because the id is trimmed before it gets here.
bool knownIds(std::string_view id) { return id == "pr:3" || id == "issue:4" || id == "c:1"; }

TEST(GroundingTest, GroundLine) {
  // At 121 characters the id is too long to be taken as a marker, so it stays as text and is not
  // reported.
  const std::string id121(121, 'z');
  struct Case {
    std::string line, grounded;
    Ids failed;
  };
  const Case cases[] = {
      {"No  markers\nat all.", "No  markers\nat all.", {}},
      {"[[ pr:3 ]]PR three is open.  Then [[issue:4]]the issue.", "[[ pr:3 ]]PR three is open.  Then [[issue:4]]the issue.", {}},
      {"[[pr:3]]PR three is open. [[x:9]]Something invented.", "[[pr:3]]PR three is open.", {"x:9"}},
      {"First one.\nThen [[x:9]]made up, [[x:9]]twice [[x:9]]thrice.  Last one!", "First one. Last one!", {"x:9"}},
      {"[[y:1]]Gone. [[y:2]]Also gone.", "", {"y:1", "y:2"}},
      {"We fixed [[pr:3]]the build and [[x:1]]the moon.", "We fixed [[pr:3]]the build.", {"x:1"}},
      {"Before [[x:1]]wrong then [[c:1]]right?!", "Before [[c:1]]right?!", {"x:1"}},
      {"Kept [[" + id121 + "]] as text. [[q:1]]dropped.", "Kept [[" + id121 + "]] as text.", {"q:1"}},
      {"Version 1.2 of [[c:1]]it, and [[n:1]]more", "Version 1.2 of [[c:1]]it", {"n:1"}},
  };
  for (const Case& c : cases) {
    auto [grounded, failed] = groundLine(c.line, knownIds);
    EXPECT_EQ(grounded, c.grounded) << c.line;
    EXPECT_EQ(failed, c.failed) << c.line;
  }
}

TEST(GroundingTest, PiecesOfTheRepair) {
  // The dot inside "v1.2" does not end a sentence.
  EXPECT_EQ(splitSentences("One. Two!\n\nThree? v1.2 four"), (Ids{"One.", "Two!", "Three?", "v1.2 four"}));
  EXPECT_TRUE(splitSentences("   ").empty());
  EXPECT_EQ(trimDangling("the build, and then"), "the build");
  EXPECT_EQ(trimDangling("[[pr:3]]the fix [[c:1]]and"), "[[pr:3]]the fix [[c:1]]");
  // Whole words are compared, so the "and" ending "brand" stays.
  EXPECT_EQ(trimDangling("a brand"), "a brand");
  EXPECT_EQ(trimDangling("AND"), "");
  EXPECT_EQ(trimDangling("Lastly:"), "");
  EXPECT_EQ(groundSentence("[[x:1]]only invented.", knownIds), "");
}

}  // namespace
}  // namespace pellora::catchup
