/*
 * Runs whole scene documents through ValidateJSON and compares the complete list of problem lines,
 * order included. Doc wraps a root node in the smallest document around it, Problems_ returns the
 * lines, and Fixture loads larger documents from testdata. The expected lists follow the stages of
 * validation: schema problems come alone, and only without them do reference problems and then
 * node rule problems appear. So a case for a later stage must satisfy the schema first. The last
 * tests call single rule functions directly and check the embedded schema text itself.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "json/marshal.h"
#include "scene/rules.h"
#include "scene/schema.h"

namespace pellora::scene {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path is built from PELLORA_SOURCE_DIR, a macro the build has to define. A file that cannot
// be read fails the test and yields empty text, so the caller goes on to report its own failures
// too.
std::string Fixture(const std::string& name) {
  auto text = base::ReadFile(std::string(PELLORA_SOURCE_DIR) + "/testdata/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// A document around `root` (JSON text), with `extra` members added.
std::string Doc(const std::string& root, const std::string& extra = "") {
  // The extra text is pasted in right behind the root, so it has to bring its own leading comma,
  // as in ,"cues":[...].
  return R"({"format":"pellora.scene/0","summary":"s","root":)" + root + extra + "}";
}

// Drops the decoded document and keeps the lines. The trailing underscore keeps the function apart
// from its return type.
Problems Problems_(const std::string& text) { return ValidateJSON(text).problems; }

TEST(SceneValidateTest, FixturesPass) {
  for (const char* name : {"walkthrough.json"}) {
    Checked c = ValidateJSON(Fixture(name));
    EXPECT_THAT(c.problems, IsEmpty()) << name;
    // An ASSERT, because the document is dereferenced right after.
    ASSERT_TRUE(c.doc);
    // The document's own number text survives: 12.50, 2.0 and 1.0 stay.
    std::string again = json::Marshal(*c.doc).value();
    // Reading the number into a float and printing it again would lose the last zero of 12.50.
    EXPECT_THAT(again, ::testing::HasSubstr(R"("size":12.50)"));
    EXPECT_THAT(again, ::testing::HasSubstr(R"("lines":2.0)"));
  }
}

TEST(SceneValidateTest, DocumentMembers) {
  // The lines at the root come first because the colon in "/:" sorts before the f of "/format".
  // The two missing members are sorted by name.
  EXPECT_THAT(Problems_(R"({"format":"x"})"),
              ElementsAre(R"(/: missing required property "root")", R"(/: missing required property "summary")",
                          R"(/format: must be "pellora.scene/0")"));
  EXPECT_THAT(Problems_(R"({"format":"pellora.scene/1","summary":"s","root":{"type":"spacer"}})"),
              ElementsAre(R"(/format: must be "pellora.scene/0")"));
  // A top-level value of the wrong kind gives one line, without the missing members.
  EXPECT_THAT(Problems_("[1]"), ElementsAre("/: expected object, got an array"));
  // Text that breaks off and text that is empty give different messages, and neither leaves a
  // document behind.
  EXPECT_THAT(Problems_("{"), ElementsAre("/: not JSON: unexpected end of JSON input"));
  EXPECT_FALSE(ValidateJSON("").doc);
  EXPECT_THAT(Problems_(""), ElementsAre("/: not JSON: EOF"));

  // Summaries count characters, not bytes: 600 three-byte characters pass.
  std::string summary;
  for (int i = 0; i < 600; ++i) summary += "\xe2\x80\xa6";  // …
  auto withSummary = [](const std::string& s) {
    return R"({"format":"pellora.scene/0","summary":")" + s + R"(","root":{"type":"spacer"}})";
  };
  // 600 characters are 1800 bytes here. One more letter makes 601, the same count as 601 plain
  // letters in the case after it, so both texts give the same message.
  EXPECT_THAT(Problems_(withSummary(summary)), IsEmpty());
  EXPECT_THAT(Problems_(withSummary(summary + "a")), ElementsAre("/summary: string is longer than 600 (it is 601)"));
  EXPECT_THAT(Problems_(withSummary(std::string(601, 'a'))),
              ElementsAre("/summary: string is longer than 600 (it is 601)"));
  EXPECT_THAT(Problems_(withSummary("")), ElementsAre("/summary: string is shorter than 1"));
  // The target "x" belongs to no node either, but the schema problem ends validation before the
  // cues are looked at.
  EXPECT_THAT(Problems_(Doc(R"({"type":"spacer"})", R"(,"cues":[{"at":600.5,"do":"build","target":"x"}])")),
              ElementsAre("/cues/0/at: 600.5 is above the maximum 600"));
}

// One node at a time against the embedded schema. An unknown type such as "orb" gives a single
// line, because the member rules of a node apply only once its type matches one of the known
// names. The list of allowed members is sorted and mixes the shared ones with those of the type.
TEST(SceneValidateTest, NodeSchema) {
  struct Case {
    std::string root;
    std::vector<std::string> problems;
  };
  // The longest id the pattern accepts. One more letter makes 81, and the message then shows the
  // first 57 and "...".
  const std::string id80(80, 'a');
  // A style name that is defined nowhere passes. A fallback is checked as a node of its own, so
  // its problem carries the full place, /root/children/0/fallback/width.
  const std::vector<Case> cases = {
      {R"({"type":"text","text":"t","lines":2.5})", {"/root/lines: expected integer, got a number"}},
      {R"({"type":"text","text":"t","lines":2.0})", {}},
      {R"({"type":"text","text":"t","style":"nowhere"})", {}},
      {R"({"type":"text","text":"t","id":")" + id80 + R"("})", {}},
      {R"({"type":"text","text":"t","id":"a-Z_0.9:x"})", {}},
      {R"({"type":"text","text":"t","id":")" + id80 + R"(a"})",
       {R"(/root/id: ")" + std::string(57, 'a') + R"(..." does not match ^[A-Za-z0-9_.:-]{1,80}$)"}},
      {R"({"type":"text","text":"t","id":"a b"})", {R"(/root/id: "a b" does not match ^[A-Za-z0-9_.:-]{1,80}$)"}},
      {R"({"type":"text","text":"t","color":"#aBcDeF"})", {}},
      {R"({"type":"text","text":"t","color":"#abcde"})",
       {R"(/root/color: "#abcde" does not match ^(white|dim|faint|accent|amber|green|red|clear|#[0-9a-fA-F]{6})$)"}},
      {R"({"type":"image","src":"http://x/y.png"})", {R"(/root/src: "http://x/y.png" does not match ^(https://|/uploads/))"}},
      {R"({"type":"image","src":"/uploads/y.png"})", {}},
      {R"({"type":"stack","columns":2,"children":[]})",
       {R"(/root: unknown property "columns" (allowed here: align, axis, children, enter, fallback, id, spacing, style, type))"}},
      {R"({"type":"list","items":[],"repeat":"x"})",
       {R"(/root: unknown property "repeat" (allowed here: enter, eyebrow, fallback, id, items, style, type))"}},
      {R"({"type":"orb"})",
       {R"(/root/type: "orb" is not one of "stack", "grid", "text", "tag", "box", "spacer", "list", "cards", "checklist", "image", "clip", "code", "diff", "tour", "comment", "sequence", "callgraph", "filetree", "rollup")"}},
      {R"("text")", {"/root: expected object, got a string"}},
      {R"({"type":"stack","children":[{"type":"spacer","fallback":{"type":"box","width":-1}}]})",
       {"/root/children/0/fallback/width: -1 is below the minimum 0"}},
      {R"({"type":"box","width":2000.5,"corner":0.5})", {"/root/width: 2000.5 is above the maximum 2000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems_(Doc(c.root)), c.problems) << c.root;
  // The top-level id may equal a node's id.
  EXPECT_THAT(Problems_(R"({"format":"pellora.scene/0","id":"x","summary":"s","root":{"type":"spacer","id":"x"}})"),
              IsEmpty());
}

TEST(SceneValidateTest, TwentySixProblemsGiveTwentyFiveAndACount) {
  // Every child has a size below the minimum, so n children give exactly n problems.
  auto stack = [](int n) {
    std::string children;
    for (int i = 0; i < n; ++i) children += std::string(i ? "," : "") + R"({"type":"spacer","size":-1})";
    return Doc(R"({"type":"stack","children":[)" + children + "]}");
  };
  Problems p = Problems_(stack(26));
  ASSERT_EQ(p.size(), 26u);
  EXPECT_EQ(p[0], "/root/children/0/size: -1 is below the minimum 0");
  // Here the index is followed by a slash, which sorts before the digits, so child 1 precedes
  // child 10. The order is 0, 1, 10 to 19, 2, 20 to 25, 3, which puts child 3 at position 19.
  EXPECT_EQ(p[19], "/root/children/3/size: -1 is below the minimum 0");  // byte order: 25 before 3
  // Children 4 to 8 fill positions 20 to 24. Child 9 would be next and is the one that is only
  // counted.
  EXPECT_EQ(p[24], "/root/children/8/size: -1 is below the minimum 0");
  EXPECT_EQ(p[25], "... and 1 more");
  EXPECT_EQ(Problems_(stack(25)).size(), 25u);
  // At exactly 25 the list ends with a real problem.
  EXPECT_NE(Problems_(stack(25)).back(), "... and 0 more");
}

// Each expected line names the later place and points to the earlier one. The earlier one is
// decided by the walk, which registers an object's own id before it enters the members, wherever
// the id stands in the text.
TEST(SceneValidateTest, IdsAndCues) {
  // The later one in the walk (members by name, entries in order) is named.
  EXPECT_THAT(Problems_(Doc(R"({"type":"stack","id":"a","children":[{"type":"spacer","id":"b"},{"type":"spacer","id":"b"}]})")),
              ElementsAre(R"(/root/children/1: id "b" is already used at /root/children/0)"));
  // A node's own id comes before its children's.
  EXPECT_THAT(Problems_(Doc(R"({"type":"stack","children":[{"type":"spacer","id":"a"}],"id":"a"})")),
              ElementsAre(R"(/root/children/0: id "a" is already used at /root)"));
  // Refs share the namespace and are cue targets.
  const std::string refs =
      R"({"type":"list","items":[{"ref":{"kind":"commit","id":"c1"}},{"ref":{"kind":"commit","id":"c1"}}]})";
  // The walk registers a string id on any object below the top level, so a ref two levels inside a
  // list counts like a node.
  EXPECT_THAT(Problems_(Doc(refs)), ElementsAre(R"(/root/items/1/ref: id "c1" is already used at /root/items/0/ref)"));
  // Either "word" or "at" is enough for a cue; this one has just "word".
  EXPECT_THAT(Problems_(Doc(R"({"type":"list","items":[{"ref":{"kind":"commit","id":"c1"}}]})",
                            R"(,"cues":[{"word":1,"do":"light","target":"c1"}])")),
              IsEmpty());
  // An unknown target and no word nor at: two lines, the target first.
  EXPECT_THAT(Problems_(Doc(R"({"type":"spacer","id":"a"})", R"(,"cues":[{"at":1,"do":"dim","target":"a"},{"do":"dim","target":"zz"}])")),
              ElementsAre(R"(/cues/1: target "zz" is not the id of any node or item)", R"(/cues/1: needs "word" or "at")"));
  // A schema problem hides the duplicate.
  EXPECT_THAT(Problems_(Doc(R"({"type":"stack","id":"a","spacing":-1,"children":[{"type":"spacer","id":"a"}]})")),
              ElementsAre("/root/spacing: -1 is below the minimum 0"));
  // Reference problems come before the node rules' problems.
  Problems broken = ValidateJSON(Fixture("broken.json")).problems;
  // These lines are not sorted: duplicates come first in walk order, then the cues, then the node
  // rules, so /root stands before /cues and again after it. Within one cue the target line
  // precedes the one about "word" or "at".
  EXPECT_THAT(broken, ElementsAre(R"(/root/children/1: id "a" is already used at /root/children/0)",
                                  R"(/cues/0: target "nowhere" is not the id of any node or item)",
                                  R"(/cues/0: needs "word" or "at")",
                                  "/root/children/0/folds/0: lines 5 to 40 are not all shown (lines 1 to 20)",
                                  "/root/children/0/comments/0: a comment in code needs the line it goes under"));
}

// Line numbers of code and diff nodes. A reversed fold is reported as such and not as out of
// range. Highlights of a code node are not held to the lines shown, while its folds and comments
// are.
TEST(SceneValidateTest, CodeAndDiffRules) {
  struct Case {
    std::string root;
    std::vector<std::string> problems;
  };
  // In the second case the old side starts at 3 and the new side at 10. "-b" is old 3, the empty
  // line is old 4 and new 10, and "+a" is new 11. So old 3 and new 11 exist, and old 5 does not.
  // Only the first bad start in a hunk is reported: "*y" in the third case adds no line. The start
  // is named by its first byte, so é appears as \xc3.
  const std::vector<Case> cases = {
      // An empty hunk line is context on both sides: new 10, 11, old 10, 11.
      {R"({"type":"diff","first_line":10,"source":"+a\n-b\n c","highlights":[{"line":11},{"line":11,"old":true},{"line":12},{"line":12,"old":true}]})",
       {"/root/highlights/2: line 12 is not shown (lines 10 to 11)", "/root/highlights/3: line 12 is not shown (lines 10 to 11)"}},
      {R"({"type":"diff","first_line":10,"old_first_line":3,"source":"-b\n\n+a","highlights":[{"line":3,"old":true},{"line":5,"old":true},{"line":11}]})",
       {"/root/highlights/1: line 5 is not shown (lines 3 to 4)"}},
      {R"({"type":"diff","source":"@@ -1,3 +1,4 @@\n x\n*y"})",
       {R"(/root/source: line 1 of the hunk starts with "@"; every line of a diff starts with "+", "-" or a space)"}},
      {R"({"type":"diff","source":" a\n\u00e9"})",
       {R"(/root/source: line 2 of the hunk starts with "\xc3"; every line of a diff starts with "+", "-" or a space)"}},
      {R"({"type":"code","source":"a","highlights":[{"line":99}]})", {}},
      {R"({"type":"code","source":"a\nb\nc\nd\ne","folds":[{"from":5,"through":3},{"from":4,"through":4},{"from":4,"through":6}]})",
       {"/root/folds/0: through (3) is before from (5)", "/root/folds/2: lines 4 to 6 are not all shown (lines 1 to 5)"}},
      {R"({"type":"code","source":"","first_line":7,"comments":[{"line":8,"text":"x"},{"line":7,"text":"y"}]})",
       {"/root/comments/0: line 8 is not shown (lines 7 to 7)"}},
      {R"({"type":"code","source":"a\n","comments":[{"line":2,"text":"x"}]})", {}},  // the empty last line counts
      {R"({"type":"comment","text":"x"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Problems_(Doc(c.root)), c.problems) << c.root;
}

// References inside one node: the stops of a tour, the lanes of a sequence and the nodes of a call
// graph. Each is looked up in its own node, so an id that exists in a sibling still counts as
// unknown.
TEST(SceneValidateTest, TourSequenceGraphRules) {
  struct Case {
    std::string root;
    std::vector<std::string> problems;
  };
  // Two stops with the ids a and b, pasted in as the last member before the closing brace or
  // before a fallback.
  const std::string stops = R"("stops":[{"id":"a","title":"A"},{"id":"b","title":"B"}])";
  // A held tour with an unknown bookmark gets the line about the id, not the one about a missing
  // bookmark. A last_stop equal to its first_stop is accepted. With three lanes the valid numbers
  // are 0 to 2, so 3 is the first one refused, and a message with both ends wrong gives two lines.
  const std::vector<Case> cases = {
      {R"({"type":"tour","current":"a","bookmark":"a",)" + stops + "}", {}},
      {R"({"type":"tour","current":"x","bookmark":"y","held":true,)" + stops + "}",
       {R"(/root/current: "x" is not the id of one of this tour's stops)",
        R"(/root/bookmark: "y" is not the id of one of this tour's stops)"}},
      {R"({"type":"tour","held":true,)" + stops + "}", {"/root/held: a held tour needs a bookmark, the stop being held"}},
      {R"({"type":"tour","held":false,)" + stops + "}", {}},
      {R"({"type":"tour","stops":[{"title":"A","first_stop":3,"last_stop":3},{"title":"B","first_stop":3,"last_stop":2},{"title":"C","last_stop":2}]})",
       {"/root/stops/1/last_stop: 2 is before its first_stop, 3", "/root/stops/2/last_stop: a last stop needs a first_stop"}},
      // A current that names a stop of another tour of the same document.
      {R"({"type":"stack","children":[{"type":"tour","stops":[{"id":"a","title":"A"}]},{"type":"tour","current":"a","stops":[{"id":"b","title":"B"}]}]})",
       {R"(/root/children/1/current: "a" is not the id of one of this tour's stops)"}},
      {R"({"type":"sequence","lanes":["a","b","c"],"messages":[{"from":0,"to":3,"label":"x"},{"from":4,"to":5,"label":"y"}]})",
       {"/root/messages/0/to: lane 3 does not exist; lanes are counted from 0 and there are 3",
        "/root/messages/1/from: lane 4 does not exist; lanes are counted from 0 and there are 3",
        "/root/messages/1/to: lane 5 does not exist; lanes are counted from 0 and there are 3"}},
      {R"({"type":"stack","children":[{"type":"callgraph","nodes":[{"id":"a","label":"a"}]},{"type":"callgraph","nodes":[{"id":"b","label":"b"}],"edges":[{"from":"a","to":"b"}]}]})",
       {R"(/root/children/1/edges/0/from: "a" is not the id of one of this graph's nodes)"}},
      // A tour's problems come before those of its fallback, checked at its own place.
      {R"({"type":"tour","held":true,)" + stops +
           R"(,"fallback":{"type":"diff","source":"x","fallback":{"type":"tour","current":"q","stops":[{"title":"Z"}]}}})",
       {"/root/held: a held tour needs a bookmark, the stop being held",
        R"(/root/fallback/source: line 1 of the hunk starts with "x"; every line of a diff starts with "+", "-" or a space)",
        R"(/root/fallback/fallback/current: "q" is not the id of one of this tour's stops)"}},
  };
  // Whole lists are compared, so the order in which the rules report is fixed here as well.
  for (const auto& c : cases) EXPECT_EQ(Problems_(Doc(c.root)), c.problems) << c.root;
}

TEST(SceneValidateTest, RollupCollapseRules) {
  // Group one collapses its own r1 twice. Group two collapses r1, which belongs to group one, and
  // its own r3. The row ids differ across the groups because a repeated id would add reference
  // problems to the list.
  const std::string root = R"({"type":"stack","children":[{"type":"spacer"},{"type":"rollup","groups":[
      {"id":"g1","name":"one","rows":[{"id":"r2","gist":"b"},{"id":"r1","gist":"a"}],"collapse":{"id":"c1","title":"t","rows":["r1","r1"]}},
      {"id":"g2","name":"two","rows":[{"id":"r3","gist":"c"},{"id":"r4","gist":"d"}],"collapse":{"id":"c2","title":"t","rows":["r1","r3"]}}]}]})";
  // The r1 in group two is reported as foreign, not as already collapsed, so repeats are told
  // apart by group. The message lists the rows that group does have.
  EXPECT_THAT(Problems_(Doc(root)),
              ElementsAre(R"(/root/children/1/groups/0/collapse/rows/1: "r1" is already collapsed at /root/children/1/groups/0/collapse/rows/0)",
                          R"(/root/children/1/groups/1/collapse/rows/0: "r1" is not one of this group's rows (r3, r4))"));
  // Called directly, so no schema check runs first; a rollup without groups gives no problems.
  EXPECT_THAT(checkRollup(json::Value::parse(R"({"type":"rollup","groups":[]})"), "/root"), IsEmpty());
}

TEST(SceneValidateTest, TourStopNumbers) {
  // Only decoded, not validated, so the stops below can leave out titles that a full document
  // would carry.
  auto tour = [](const std::string& text) { return decode(text).value(); };
  auto numbers = [](const json::Value& t) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < t["stops"].size(); ++i) out.push_back(TourStopNumber(t, t["stops"][i], i));
    return out;
  };
  // A range is written with an en dash, 3 to 4 as "3–4". An equal or smaller last_stop leaves just
  // the first number, and a stop without a first_stop stays blank.
  EXPECT_THAT(numbers(tour(R"({"stops":[{"first_stop":3,"last_stop":4},{"first_stop":3,"last_stop":3},{"first_stop":3,"last_stop":2},{}]})")),
              ElementsAre("3\u20134", "3", "3", ""));
  EXPECT_THAT(numbers(tour(R"({"numbers":"stops","stops":[{},{"first_stop":7}]})")), ElementsAre("", "7"));
  // Without any first_stop in the tour the stops are numbered by position, from 1.
  EXPECT_THAT(numbers(tour(R"({"stops":[{},{},{}]})")), ElementsAre("1", "2", "3"));
  // One stop with its own number turns that counting off, so the first stays blank instead of
  // becoming "1". 2.0 is written as the integer 2.
  EXPECT_THAT(numbers(tour(R"({"stops":[{},{"first_stop":2.0}]})")), ElementsAre("", "2"));
}

// Checks the embedded schema text for the regular shape the node types share. A new node type
// needs its name in the enum, a matching if/then pair at the same index of allOf and a definition,
// and the lists and counts below have to grow with it.
TEST(SceneSchemaTest, EmbeddedSchemaShape) {
  auto doc = decode(SchemaText()).value();
  EXPECT_EQ(doc["title"], "Pellora scene, format pellora.scene/0");
  EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
  std::vector<std::string> defs;
  // The names are expected in the order they are met, which is not alphabetical, so moving a
  // definition within the schema text changes this list too.
  for (auto it = doc["$defs"].begin(); it != doc["$defs"].end(); ++it) defs.push_back(it.key());
  EXPECT_THAT(defs, ElementsAre("color", "tone", "id", "style", "cue", "item", "items", "node", "stack", "grid", "text",
                                "tag", "box", "spacer", "list", "cards", "checklist", "image", "clip", "code", "enter",
                                "highlight", "fold", "comment", "definition", "diff", "tour", "sequence", "callgraph",
                                "filetree", "rollupRow", "rollupGroup", "rollup"));
  const json::Value& node = doc["$defs"]["node"];
  const json::Value& names = node["properties"]["type"]["enum"];
  // An ASSERT, so the loop does not index past a shorter list.
  ASSERT_EQ(node["allOf"].size(), 19u);
  for (std::size_t i = 0; i < 19; ++i) {
    const json::Value& pair = node["allOf"][i];
    // Pairs and names are matched by index: pair 0 tests for "stack" and refers to
    // "#/$defs/stack".
    EXPECT_EQ(pair["if"]["properties"]["type"]["const"], names[i]);
    EXPECT_EQ(pair["then"]["$ref"], "#/$defs/" + names[i].get<std::string>());
    // Every node type is a closed object that lists the shared members.
    const json::Value& def = doc["$defs"][names[i].get<std::string>()];
    // In a closed object only the members listed in that same definition are known, so each node
    // type has to repeat the shared ones itself.
    EXPECT_EQ(def["additionalProperties"], false) << names[i];
    for (const char* shared : {"type", "id", "style", "enter", "fallback"}) EXPECT_TRUE(def["properties"].contains(shared));
    EXPECT_TRUE(def["description"].is_string()) << names[i];
  }
  EXPECT_EQ(doc["additionalProperties"], false);
  // SceneSchema stops the program when this text does not compile; here the same error is an
  // ordinary test failure.
  EXPECT_TRUE(Compile(SchemaText()));
}

}  // namespace
}  // namespace pellora::scene
