// Adapting scenes to what an app draws: the generic fallbacks, the built-in
// replacements of the walkthrough and rollup blocks, and the cue filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/marshal.h"
#include "json/parse.h"
#include "scene/adapt.h"

namespace pellora::scene {
namespace {

using testing::HasSubstr;

// Leaves out tour, diff, sequence, callgraph, filetree, comment and rollup, so nodes of those
// types have to be replaced in the tests that use this set. With one of them added, the node would
// count as drawn and the expectations for its replacement would fail.
const NodeTypes kBase{"stack", "grid", "text", "tag", "box", "spacer", "list", "cards", "checklist", "image", "clip",
                      "code"};

// Parses with the number-keeping parser because the tests compare text: a cue at 1.50 must come
// out as 1.50. Bad JSON is recorded as a failure along with its text, and a default value is
// returned so that the test goes on.
json::Value adaptParsed(std::string_view text) {
  auto v = json::ParseKeepingNumbers(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A value that cannot be written becomes "?", which equals no expected JSON, so the comparison
// fails instead of reading an empty result.
std::string adaptJSON(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// The document made of `root` and `cues`, adapted, as compact JSON.
std::string adapted(std::string_view root, const NodeTypes& types, std::string_view cues = "") {
  std::string doc = R"({"format":"pellora.scene/0","summary":"The summary.","root":)" + std::string(root);
  // Empty `cues` leaves the member out altogether; passing "[]" would give the document an empty
  // list instead.
  if (!cues.empty()) doc += R"(,"cues":)" + std::string(cues);
  doc += "}";
  return adaptJSON(Adapt(adaptParsed(doc), types));
}

// The adapted root alone.
std::string rootFor(std::string_view root, const NodeTypes& types) {
  auto out = Adapt(adaptParsed(R"({"format":"pellora.scene/0","summary":"The summary.","root":)" + std::string(root) + "}"),
                   types);
  // On an object without a root, this lookup adds a null member, so the comparison would show
  // "null".
  return adaptJSON(out["root"]);
}

// JSON text to be spliced into a larger document, not a string value. The line break in it is
// white space between array elements, so it does not change what is parsed.
const char* kStops = R"([{"id":"a","title":"Entry"},{"id":"b","title":"Parsing"},{"id":"c","title":"Core logic"},
  {"id":"d","title":"Storage"},{"id":"e","title":"Reply"}])";

TEST(AdaptTest, BaseTypesGetTheBuiltInReplacementsOfTheWalkthroughBlocks) {
  struct Case {
    std::string root, want;
  } cases[] = {
      // A rail tour: the current stop as an eyebrow line.
      {R"({"type":"tour","layout":"rail","current":"c","id":"t","stops":[{"id":"a","title":"Entry"},{"id":"b","title":"Parsing"},{"id":"c","title":"Core logic"},{"id":"d","title":"Storage"},{"id":"e","title":"Reply"}]})",
       R"({"type":"text","role":"eyebrow","text":"Stop 3 of 5: Core logic"})"},
      {R"({"type":"tour","layout":"rail","stops":[{"id":"a","title":"Entry"},{"id":"b","title":"Parsing"},{"id":"c","title":"Core logic"},{"id":"d","title":"Storage"},{"id":"e","title":"Reply"}]})",
       R"({"type":"text","role":"eyebrow","text":"A tour of 5 stops"})"},
      {R"({"type":"tour","layout":"rail","current":"x","stops":[{"id":"x","title":"The API","first_stop":1,"last_stop":2},{"title":"B","first_stop":3}]})",
       R"({"type":"text","role":"eyebrow","text":"Stops 1–2: The API"})"},
      {R"({"type":"tour","layout":"rail","numbers":"stops","current":"x","stops":[{"id":"x","title":"Alone"}]})",
       R"({"type":"text","role":"eyebrow","text":"Alone"})"},
      {R"({"type":"tour","layout":"rail","numbers":"stops","stops":[{"title":"A"},{"title":"B"}]})",
       R"({"type":"text","role":"eyebrow","text":"A tour in 2 chapters"})"},
      // A diff: the hunk as it reads after the change; old-side lights go.
      {R"({"type":"diff","id":"d","first_line":10,"change":"+1 -1","source":"+a\n-b\n c","highlights":[{"line":10,"old":true},{"line":11,"id":"h"}]})",
       R"({"type":"code","source":"a\nc","id":"d","first_line":10,"highlights":[{"line":11,"id":"h"}]})"},
      {R"({"type":"diff","source":"+a\n\n-b","highlights":[{"line":1,"old":true}]})",
       R"({"type":"code","source":"a\n"})"},
      // A map tour: a list with ranks from the stop numbers and tags.
      {R"({"type":"tour","eyebrow":"E","current":"b","bookmark":"c","stops":[{"id":"a","title":"One","first_stop":1,"last_stop":2,"skim":"SKIM"},{"id":"b","title":"Two","first_stop":3},{"id":"c","title":"Three","first_stop":4},{"title":"Four","detail":"later"}]})",
       R"({"type":"list","items":[{"title":"One","rank":1,"id":"a","tag":"SKIM","muted":true},{"title":"Two","rank":3,"id":"b","tag":"now","tone":"accent"},{"title":"Three","rank":4,"id":"c","tag":"bookmark","tone":"amber"},{"title":"Four","detail":"later"}],"eyebrow":"E"})"},
      {R"({"type":"sequence","lanes":["app","daemon","agent"],"messages":[{"from":0,"to":2,"label":"ask","note":"once"},{"from":1,"to":5,"label":"lost","alt":true,"id":"m"}]})",
       R"({"type":"list","items":[{"rank":1,"title":"ask","detail":"app to agent: once"},{"rank":2,"title":"lost","detail":"daemon to ?","id":"m","tone":"red","tag":"should not happen"}]})"},
      {R"({"type":"callgraph","eyebrow":"G","nodes":[{"id":"a","label":"main","detail":"entry point"},{"id":"b","label":"run"},{"id":"c","label":"stop"}],"edges":[{"from":"a","to":"b"},{"from":"a","to":"c"},{"from":"b","to":"zz"}]})",
       R"({"type":"list","items":[{"title":"main","id":"a","detail":"entry point. Calls run, stop"},{"title":"run","id":"b","detail":"Calls "},{"title":"stop","id":"c"}],"eyebrow":"G"})"},
      {R"({"type":"filetree","root":"repo","files":[{"path":"a.go","status":"renamed","change":"+3 -1","note":"moved"},{"path":"b.go","muted":true}]})",
       R"({"type":"list","items":[{"title":"a.go","tag":"renamed","tone":"accent","detail":"+3 -1. moved"},{"title":"b.go","muted":true}],"eyebrow":"repo"})"},
      {R"({"type":"comment","id":"c1","author":"reviewer","line":5,"text":"Typo."})",
       R"({"type":"text","text":"reviewer, line 5: Typo."})"},
      // A node's own fallback comes first, and falls back in turn.
      {R"({"type":"tour","stops":[{"title":"x"}],"fallback":{"type":"text","text":"Mine"}})",
       R"({"type":"text","text":"Mine"})"},
      {R"({"type":"sequence","lanes":["a"],"messages":[],"fallback":{"type":"tag","text":"T","fallback":{"type":"box"}}})",
       R"({"type":"tag","text":"T"})"},
  };
  // A failed expectation does not end the loop, so one run reports every failing case, each with
  // the root that caused it.
  for (const Case& c : cases) EXPECT_EQ(rootFor(c.root, kBase), c.want) << c.root;
}

// A replacement does not take over everything: the grid loses its id and columns, the tag its id.
// Children that nothing can stand for are left out, and their parent stays with an empty list. A
// drawn node ignores its `fallback` and loses that member, at the root as well as further down.
TEST(AdaptTest, GenericFallbacksAndWhatADrawnNodeKeeps) {
  const NodeTypes stackText{"stack", "text"};
  struct Case {
    std::string root;
    // Set for each case because the same root comes out differently: comments under code become
    // lines only if the app draws both "text" for the lines and "stack" to hold them beside the
    // code. With either missing, the code stands alone; with "comment" drawn, they stay on the
    // code node.
    NodeTypes types;
    std::string want;
  } cases[] = {
      {R"({"type":"grid","id":"g","columns":2,"children":[{"type":"text","text":"a"}]})", stackText,
       R"({"type":"stack","children":[{"type":"text","text":"a"}]})"},
      {R"({"type":"tag","id":"t","text":"new"})", {"text"}, R"({"type":"text","text":"new"})"},
      {R"({"type":"stack","children":[{"type":"list","items":[{"title":"x"}]},{"type":"box"}]})", stackText,
       R"({"type":"stack","children":[]})"},
      {R"({"type":"stack","fallback":{"type":"text","text":"f"},"children":[{"type":"text","text":"a","fallback":{"type":"box"}}]})",
       stackText, R"({"type":"stack","children":[{"type":"text","text":"a"}]})"},
      // Review comments under a code view: amber lines, or nothing without text.
      {R"({"type":"code","source":"x","comments":[{"line":1,"text":"Hm.","id":"k","enter":"cue"},{"text":"Bare."}]})",
       {"code", "stack", "text"},
       R"({"type":"stack","children":[{"type":"code","source":"x"},{"type":"text","text":"line 1: Hm.","color":"amber","id":"k","enter":"cue"},{"type":"text","text":"Bare.","color":"amber"}]})"},
      {R"({"type":"code","source":"x","comments":[{"line":1,"text":"Hm."}]})", {"code", "text"},
       R"({"type":"code","source":"x"})"},
      {R"({"type":"code","source":"x","comments":[{"line":1,"text":"Hm."}]})", {"code", "stack"},
       R"({"type":"code","source":"x"})"},
      {R"({"type":"code","source":"x","comments":[{"line":1,"text":"Hm."}]})", {"code", "comment"},
       R"({"type":"code","source":"x","comments":[{"line":1,"text":"Hm."}]})"},
      // A diff for an app without code has no replacement: its summary stands in.
      {R"({"type":"diff","source":"+a"})", {"text"}, R"({"type":"text","text":"The summary."})"},
      {R"({"type":"box"})", {"image"}, R"({"type":"text","text":"The summary."})"},
  };
  for (const Case& c : cases) EXPECT_EQ(rootFor(c.root, c.types), c.want) << c.root;

  // No types, or a document that is no object: unchanged.
  const std::string doc = R"({"format":"pellora.scene/0","summary":"S","root":{"type":"rollup","groups":[]}})";
  // The root is a rollup, which a set without "rollup" would have replaced, so equal text shows
  // that an empty set turns adapting off.
  EXPECT_EQ(adaptJSON(Adapt(adaptParsed(doc), {})), doc);
  // The set is not empty here, so the array comes back unchanged only because it is no object.
  EXPECT_EQ(adaptJSON(Adapt(adaptParsed("[1]"), kBase)), "[1]");
}

// A cue lives as long as its target is an id in the adapted root. "f" exists only inside the
// fallback of a drawn text node, which is thrown away, so its cue goes while those for "t" and "s"
// stay. When the last cue goes, `cues` remains as an empty list.
TEST(AdaptTest, CuesWhoseTargetsVanishAreDroppedAndTheInputStaysAsItWas) {
  // The comment card becomes a text line without its id: its cue goes.
  EXPECT_EQ(adapted(R"({"type":"comment","id":"c1","text":"Typo."})", kBase, R"([{"at":1,"do":"light","target":"c1"}])"),
            R"({"format":"pellora.scene/0","summary":"The summary.","root":{"type":"text","text":"Typo."},"cues":[]})");
  // Kept cues stay in order; ids inside a fallback not taken keep nothing alive.
  EXPECT_EQ(adapted(R"({"type":"stack","id":"s","children":[{"type":"text","id":"t","text":"x","fallback":{"type":"text","id":"f","text":"y"}}]})",
                    kBase,
                    R"([{"at":1,"do":"light","target":"t"},{"at":2,"do":"light","target":"f"},{"at":3,"do":"dim","target":"s"}])"),
            R"({"format":"pellora.scene/0","summary":"The summary.","root":{"type":"stack","id":"s","children":[{"type":"text","id":"t","text":"x"}]},"cues":[{"at":1,"do":"light","target":"t"},{"at":3,"do":"dim","target":"s"}]})");
  // Nothing dropped: the cues as they were, numbers as written.
  EXPECT_EQ(adapted(R"({"type":"text","id":"t","text":"x"})", kBase, R"([{"at":1.50,"do":"light","target":"t"}])"),
            R"({"format":"pellora.scene/0","summary":"The summary.","root":{"type":"text","id":"t","text":"x"},"cues":[{"at":1.50,"do":"light","target":"t"}]})");

  // Puts a rail tour, a diff with comments and a cue into one document, so that several kinds of
  // replacement run before the input is compared.
  std::string text = R"({"format":"pellora.scene/0","summary":"S","root":{"type":"stack","children":[)";
  text += R"({"type":"tour","layout":"rail","current":"c","stops":)";
  text += kStops;
  text += R"(},{"type":"diff","source":"+a\n-b","comments":[{"line":1,"text":"t"}]}]},"cues":[{"at":1,"do":"light","target":"c"}]})";
  const json::Value doc = adaptParsed(text);
  // Must be taken before Adapt runs; taken afterwards, it would match even a changed input.
  const std::string before = adaptJSON(doc);
  json::Value out = Adapt(doc, kBase);
  EXPECT_EQ(adaptJSON(doc), before);
  // Guards the check above, which would also pass if Adapt had replaced nothing.
  EXPECT_NE(adaptJSON(out), before);
}

// A rollup of `rows` plain waiting progress rows in one group.
std::string rollupOf(int rows, const std::string& more = "") {
  // `more` is appended after the closed `groups` array, so it has to start with a comma, as in
  // `,"eyebrow":"Left"`.
  std::string r = R"({"type":"rollup","id":"ru","groups":[{"id":"g","name":"Gorsk","rows":[)";
  // Row i gets the id "r" and the gist "g" followed by i, with a comma before each row but the
  // first; zero rows give an empty list.
  for (int i = 0; i < rows; ++i) r += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(i) + R"(","gist":"g)" + std::to_string(i) + R"(","kind":"progress"})";
  return r + "]}]" + more + "}";
}

TEST(AdaptTest, RollupsBecomeAStackOfListsUnderTheWaitingCount) {
  const std::string root = rootFor(rollupOf(12), kBase);
  // Without an eyebrow of its own the rollup is headed "Waiting", and all 12 rows count because
  // none has a state.
  EXPECT_THAT(root, HasSubstr(R"({"type":"stack","spacing":14,"children":[{"type":"text","role":"eyebrow","text":"Waiting · 12"},{"type":"list","eyebrow":"Gorsk","items":[{"title":"g0","id":"r0","tag":"progress"},)"));
  // The tail is matched separately: the group's id ends up on its list and the rollup's id on the
  // stack.
  EXPECT_THAT(root, HasSubstr(R"(],"id":"g"}],"id":"ru"})"));

  struct Case {
    std::string row, want;
  } rows[] = {
      {R"({"id":"a","gist":"G","session":"S","time":"9:41 am","kind":"decision"})",
       R"({"title":"G","id":"a","detail":"S · 9:41 am","tag":"decision","tone":"amber"})"},
      {R"({"id":"a","gist":"G","session":"S","kind":"snag","tag":"checks failed"})",
       R"({"title":"G","id":"a","detail":"S","tag":"checks failed","tone":"red"})"},
      {R"({"id":"a","gist":"G","kind":"question","state":"heard","answered":"approved"})",
       R"({"title":"G","id":"a","done":true,"tag":"approved","tone":"green"})"},
      {R"({"id":"a","gist":"G","kind":"decision","state":"heard"})",
       R"({"title":"G","id":"a","done":true,"tag":"heard","tone":"green"})"},
      {R"({"id":"a","gist":"G","kind":"snag","state":"later","enter":"cue"})",
       R"({"title":"G","id":"a","enter":"cue","muted":true,"tag":"later"})"},
  };
  // Calls rollupItem directly, so no set of drawn types plays a part. A row's own tag replaces its
  // kind as the label, but the tone still follows the kind: a snag tagged "checks failed" stays
  // red. Once heard, the answer is the tag, or "heard" without one, in green; a row put off for
  // later is muted and loses its kind's tone.
  for (const Case& c : rows) EXPECT_EQ(adaptJSON(rollupItem(adaptParsed(c.row))), c.want) << c.row;

  // A folded group: the collapsed item in the place of its first row; gone
  // and heard rows are not counted; notes make a last list.
  const std::string folded = R"({"type":"rollup","eyebrow":"Left","groups":[{"id":"g","name":"M",
    "collapse":{"id":"col","title":"3 notes","rows":["b","c","d"]},"rows":[{"id":"a","gist":"A"},{"id":"b","gist":"B"},
    {"id":"c","gist":"C","state":"heard"},{"id":"d","gist":"D"},{"id":"e","gist":"E","state":"gone"},{"id":"f","gist":"F"}]},
    {"id":"g2","name":"N","rows":[{"id":"x","gist":"X","state":"gone"}]}],"notes":[{"id":"n","text":"Muted.","enter":"cue"}]})";
  // The count is 4: "a", "b", "d" and "f" wait, folded or not, while "c" is heard and "e" and "x"
  // are gone. "N" has no list because its only row is gone.
  EXPECT_EQ(rootFor(folded, kBase),
            R"({"type":"stack","spacing":14,"children":[{"type":"text","role":"eyebrow","text":"Left · 4"},)"
            R"({"type":"list","eyebrow":"M","items":[{"title":"A","id":"a"},{"title":"3 notes","muted":true,"id":"col"},{"title":"F","id":"f"}],"id":"g"},)"
            R"({"type":"list","items":[{"note":"Muted.","id":"n","enter":"cue"}]}]})");
  // Lists without stacks: the first list alone; lists and stacks without text: no header.
  EXPECT_EQ(rootFor(folded, {"list"}),
            R"({"type":"list","eyebrow":"M","items":[{"title":"A","id":"a"},{"title":"3 notes","muted":true,"id":"col"},{"title":"F","id":"f"}],"id":"g"})");
  // The list directly follows the opening of `children`, which shows that the header was left out
  // and not replaced by an empty node.
  EXPECT_THAT(rootFor(folded, {"list", "stack"}), HasSubstr(R"({"type":"stack","spacing":14,"children":[{"type":"list","eyebrow":"M")"));
  // An open collapse folds nothing.
  std::string open = folded;
  // Replacing zero characters inserts the member. The search text matches only the collapse, whose
  // rows are plain ids; the group's own rows start with an object. If it were not found, replace
  // would throw.
  open.replace(open.find(R"("rows":["b")"), 0, R"("open":true,)");
  // Now "b" and "c" follow "a" as items of their own. The match stops at the title of "c", whose
  // heard state adds further members.
  EXPECT_THAT(rootFor(open, {"list"}), HasSubstr(R"({"title":"A","id":"a"},{"title":"B","id":"b"},{"title":"C")"));
}

}  // namespace
}  // namespace pellora::scene
