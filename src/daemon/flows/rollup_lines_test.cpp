// The rollup's wording: kinds in speech, steps, the composed lines and
// their cues.
#include "daemon/flows/rollup_lines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/turn/backlog.h"
#include "json/marshal.h"
#include "scene/scene.h"

namespace pellora::daemon {
namespace {

using LineItems = std::vector<protocol::BacklogItem>;

// A briefing of `kind` from session `session` of `project`; ids are "b" and
// a counter, times one second apart in order of making.
protocol::BacklogItem LinesBrief(const std::string& kind, const std::string& project, const std::string& session,
                            const std::string& text = "Something happened.") {
  // One counter serves all the tests here, so no two briefings made by this helper share an id,
  // but the number a test gets depends on which tests ran before it. Expectations therefore read
  // `item.id` and never spell out an id such as "b1".
  static int n = 0;
  protocol::BacklogItem item;
  item.id = "b" + std::to_string(++n);
  item.kind = kind;
  item.project = project;
  item.session_id = session;
  item.text = text;
  // Times rise with the counter, so a briefing made later is also the later one: the second one
  // made has 1700000002. The tests of the "Latest:" wording lean on this, and a test that wants
  // two equal times has to copy `ts` from one briefing to the other.
  item.ts = base::Time::Unix(1700000000 + n, 0);
  return item;
}

// Comparing marshalled text makes key order and the spelling of numbers (1.50 against 1.5) count
// too. A value that cannot be marshalled is recorded as a failure and becomes "", so the caller's
// comparison still runs.
std::string LinesText(const json::Value& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Cues written compactly: "light b1@5" for each cue, in order.
std::string LinesCues(const json::Value& cues) {
  std::string out;
  for (const json::Value& c : cues) {
    if (!out.empty()) out += ", ";
    // A cue must carry "do", "target" and "word" to be written here. The first two characters of
    // the target are the "b-" that rollupRowID puts in front, and dropping them lets expectations
    // use the bare id: lighting "b-b7" at word 5 reads "light b7@5".
    out += c["do"].get<std::string>() + " " + c["target"].get<std::string>().substr(2) + "@" +
           std::to_string(c["word"].get<std::int64_t>());
  }
  return out;
}

TEST(RollupLines, KindsInSpeech) {
  struct Case {
    std::string kind;
    int tier;
    std::string told, one, several;
  };
  // The last two rows stand for kinds outside the five: an unknown word and an empty kind both
  // rank as tier 3 and are told as progress. A briefing of an unexpected kind is thus still
  // counted and told, and does not rank among the decisions.
  const Case cases[] = {
      {"decision", 1, "decision", "decision", "decisions"},
      {"question", 1, "question", "question", "questions"},
      {"snag", 2, "snag", "snag", "snags"},
      {"progress", 3, "progress", "progress note", "progress notes"},
      {"done", 4, "done", "finished piece of work", "finished pieces of work"},
      {"musing", 3, "progress", "progress note", "progress notes"},
      {"", 3, "progress", "progress note", "progress notes"},
  };
  for (const Case& c : cases) {
    protocol::BacklogItem item;
    item.kind = c.kind;
    EXPECT_EQ(tierOf(item), c.tier) << c.kind;
    EXPECT_EQ(kindOf(item), c.told) << c.kind;
    EXPECT_EQ(kindNoun(c.kind, 1), c.one) << c.kind;
    EXPECT_EQ(kindNoun(c.kind, 2), c.several) << c.kind;
    // Zero takes the plural like two does, so the singular belongs to a count of exactly one.
    EXPECT_EQ(kindNoun(c.kind, 0), c.several) << c.kind;
  }
}

TEST(RollupLines, NumbersAndSmallTexts) {
  // The samples mark where words give way to digits: 99 is still spoken as "ninety-nine", while
  // 100 and the negative -1 come out as figures. 21 checks the hyphen, and 20 and 40 that a round
  // ten gets none.
  const std::pair<int, std::string> numbers[] = {{0, "no"},      {1, "one"},          {20, "twenty"},
                                                 {21, "twenty-one"}, {40, "forty"}, {99, "ninety-nine"},
                                                 {100, "100"}, {-1, "-1"}};
  for (const auto& [n, want] : numbers) EXPECT_EQ(numberWord(n), want) << n;

  // Runs of blanks and tabs count as one gap, so this text has exactly three words and gets no
  // "...". The dots in the next check appear because a fourth word was cut off, not because the
  // limit was reached.
  EXPECT_EQ(firstWords("one  two\tthree", 3), "one two three");
  EXPECT_EQ(firstWords("one two three four", 3), "one two three...");
  EXPECT_EQ(firstWords("", 3), "");

  // Lowering is held back where it would spoil a word: "I" and "A" are one character long, and
  // "API" and "GitHub" have a capital after the first letter. "Élan" shows that a first letter
  // outside ASCII is left as it is, and the empty text that there need not be a first word.
  const std::pair<std::string, std::string> lowered[] = {
      {"Tests pass", "tests pass"}, {"I think so", "I think so"}, {"A fix", "A fix"},
      {"API works", "API works"},   {"GitHub says", "GitHub says"}, {"Élan", "Élan"},
      {"already low", "already low"}, {"", ""}};
  for (const auto& [text, want] : lowered) EXPECT_EQ(lowerFirst(text), want) << text;

  EXPECT_EQ(sceneSafe("a b/c_d.e:f-g", 80), "a-b-c_d.e:f-g");
  // Replacement goes by character, not by byte: é takes two bytes in UTF-8 yet yields a single
  // "-", so five bytes come out as four characters.
  EXPECT_EQ(sceneSafe("é\xff!x", 80), "---x");  // a character, an invalid byte, a sign
  EXPECT_EQ(sceneSafe("abcdef", 3), "abc");

  protocol::BacklogItem item;
  // With no id the turn id names the row, its blank made "-". The second check sets an id on the
  // same item, which then wins although the turn id is still there; 100 characters are cut to 76,
  // so the whole row id with its "b-" is 78 long.
  item.turn_id = "turn 7";
  EXPECT_EQ(rollupRowID(item), "b-turn-7");
  item.id = std::string(100, 'x');
  EXPECT_EQ(rollupRowID(item), "b-" + std::string(76, 'x'));
}

TEST(RollupLines, Wording) {
  protocol::BacklogItem snag = LinesBrief("snag", "api", "s1");
  LineItems oneSession = {LinesBrief("decision", "api", "s1"), LinesBrief("question", "api", "s1")};
  // Two decisions and three done ones over sessions s1, s2 and s3: five things, three sessions,
  // two tiers. Sessions are counted once each, although s1 and s2 both appear twice.
  LineItems five = {LinesBrief("decision", "api", "s1"), LinesBrief("decision", "web", "s2"), LinesBrief("done", "api", "s1"),
                LinesBrief("done", "web", "s2"), LinesBrief("done", "cli", "s3")};
  // The "weird" briefing counts as progress, which makes two progress and one done. No decision or
  // question is among them, so this list drives the wordings for nothing urgent.
  LineItems quietOnes = {LinesBrief("progress", "api", "s1"), LinesBrief("done", "api", "s1"), LinesBrief("weird", "web", "s2")};
  LineItems twoKinds = {LinesBrief("question", "api", "s1"), LinesBrief("done", "web", "s2"), LinesBrief("done", "web", "s2"),
                    LinesBrief("done", "web", "s2"), LinesBrief("done", "web", "s2")};
  LineItems progressThree = {LinesBrief("progress", "api", "s1"), LinesBrief("weird", "api", "s1"), LinesBrief("progress", "web", "s2")};
  LineItems nothingUrgent = {LinesBrief("progress", "api", "s1"), LinesBrief("progress", "api", "s2"), LinesBrief("done", "api", "s1")};
  // Holds three tiers at once, with the "weird" one as the third progress note, so the endings and
  // overviews made from it must say three, not two.
  LineItems leftMixed = {LinesBrief("decision", "api", "s1"), LinesBrief("decision", "api", "s1"), LinesBrief("snag", "web", "s2"),
                     LinesBrief("progress", "cli", "s3"), LinesBrief("progress", "cli", "s3"), LinesBrief("weird", "cli", "s3")};
  // A blank project is not a place to name, even when it is a space and not empty. This briefing
  // falls back to the identity's name and is told as from api; the next one has neither and is
  // told as from "a session".
  protocol::BacklogItem named = LinesBrief("progress", " ", "s9");
  named.identity.name = "api";
  protocol::BacklogItem nameless = LinesBrief("progress", "", "s8");

  protocol::BacklogItem latestA = LinesBrief("progress", "api", "s1");
  latestA.gist = "Old news.";
  protocol::BacklogItem latestB = LinesBrief("done", "api", "s1");
  // The three dots must not reach the spoken line: the group's wording ends in "tabs." with a
  // single stop. The first letter is already low, whereas "Old news." above has to be lowered.
  latestB.gist = "the parser handles tabs...";
  protocol::BacklogItem latestC = LinesBrief("progress", "api", "s1");
  latestC.gist = "Older still";
  // Copying the time makes A and C a tie, in which the one standing first in the list has to win.
  // C also stands last in the group of three, where B is the latest, so picking the last entry
  // instead of the latest time would fail.
  latestC.ts = latestA.ts;
  protocol::BacklogItem done = LinesBrief("progress", "api", "s1");
  done.gist = "Done.";
  protocol::BacklogItem blankGist = LinesBrief("progress", "api", "s1", " ");

  struct Case {
    const char* name;
    std::string got, want;
  };
  // Both strings of a row are made while the table is built, so every line has been composed
  // before the first comparison. A lone briefing is passed as `{&snag, 1}`, a span over that one
  // object, which has to outlive the call.
  const Case cases[] = {
      {"overview of one snag", overviewLine({&snag, 1}).say, "One thing, from api. It hit a snag."},
      {"overview of one session and one tier", overviewLine(oneSession).say,
       "Two things, all from api. Both want you."},
      {"overview of two decisions and three done", overviewLine(five).say,
       "Five things, from three sessions. Two want you, and three are done."},
      {"overview of two tiers keeps the comma", overviewLine(twoKinds).say,
       "Five things, from two sessions. One wants you, and four are done."},
      {"overview of one tier of three", overviewLine(progressThree).say,
       "Three things, from two sessions. All three are progress."},
      {"overview of three tiers", overviewLine(leftMixed).say,
       "Six things, from three sessions. Two want you, one hit a snag, and three are progress."},
      {"opening grouped with something for the user", openingLine(five, true, false).say,
       "Five things, from three sessions. Two want you, and three are done. I'll play what needs you, and sum up "
       "the rest."},
      {"opening grouped with nothing for the user", openingLine(quietOnes, true, false).say,
       "Three things, from two sessions. Two are progress, and one is done. I'll sum them up."},
      {"opening on the backup voice", openingLine({&snag, 1}, false, true).say,
       "My usual voices are down, so this is the backup voice. One thing, from api. It hit a snag."},
      {"offer of one decision", offerLine(LineItems{LinesBrief("decision", "api", "s1")}),
       "One more is waiting, and it wants you. Carry on when you want them."},
      {"offer of three quiet ones", offerLine(quietOnes),
       "Three more are waiting, nothing urgent. Carry on when you want them."},
      {"offer of questions only", offerLine(oneSession),
       "Two more are waiting, and they all want you. Carry on when you want them."},
      {"offer where a snag does not count", offerLine(LineItems{snag, LinesBrief("decision", "api", "s1")}),
       "Two more are waiting, one of them for you. Carry on when you want them."},
      {"offer of nothing", offerLine(LineItems{}), ""},
      {"ending with nothing left", endingLine(LineItems{}, true).say, "That's everything."},
      {"ending with one snag left", endingLine({&snag, 1}, false).say, "That's it for now. Still waiting: one snag."},
      {"ending with kinds in their order", endingLine(leftMixed, false).say,
       "That's it for now. Still waiting: two decisions, one snag and three progress notes."},
      {"ending with nothing urgent after something that needed you", endingLine(nothingUrgent, true).say,
       "That's everything that needed you. Two progress notes and one finished piece of work left, nothing urgent. "
       "They'll keep."},
      {"ending with nothing urgent", endingLine(nothingUrgent, false).say,
       "That's it for now. Two progress notes and one finished piece of work left, nothing urgent. They'll keep."},
      {"group of one", groupLine(LineItems{LinesBrief("progress", "api", "s1", "Tests pass on the new parser.")}),
       "One progress note from api: tests pass on the new parser."},
      {"group with one done, latest gist", groupLine(LineItems{latestA, latestB, latestC}),
       "Three notes from api, one of them finished. Latest: the parser handles tabs."},
      {"group of done ones", groupLine(LineItems{LinesBrief("done", "api", "s1", "Shipped it."), LinesBrief("done", "api", "s1")}),
       "Two finished pieces of work from api. Latest: something happened."},
      {"equal times: the earliest wins", groupLine(LineItems{latestA, latestC}),
       "Two progress notes from api. Latest: old news."},
      {"a gist of Done.", groupLine({&done, 1}), "One progress note from api: done."},
      {"a gist of nothing", groupLine({&blankGist, 1}), "One progress note from api."},
      {"an unknown kind is a progress note", groupLine(LineItems{LinesBrief("weird", "api", "s1", "Hm.")}),
       "One progress note from api: hm."},
      {"placed by the identity's name", groupLine({&named, 1}), "One progress note from api: something happened."},
      {"placed nowhere", groupLine({&nameless, 1}), "One progress note from a session: something happened."},
      {"long text cut to fourteen words", groupLine(LineItems{LinesBrief("progress", "api", "s1",
                                                                "One two three four five six seven eight nine ten "
                                                                "eleven twelve thirteen fourteen fifteen.")}),
       "One progress note from api: one two three four five six seven eight nine ten eleven twelve thirteen "
       "fourteen."},
      {"empty group", groupLine(LineItems{}), ""},
  };
  // EXPECT and not ASSERT, so one wrong wording does not hide the others; the case's name tells
  // which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RollupLines, CueWords) {
  protocol::BacklogItem snag = LinesBrief("snag", "api", "s1");
  LineItems oneSession = {LinesBrief("decision", "api", "s1"), LinesBrief("question", "api", "s1")};
  LineItems five = {LinesBrief("decision", "api", "s1"), LinesBrief("decision", "web", "s2"), LinesBrief("done", "api", "s1"),
                LinesBrief("done", "web", "s2"), LinesBrief("done", "cli", "s3")};
  const std::string d1 = five[0].id, d2 = five[1].id;
  const std::string f1 = five[2].id, f2 = five[3].id, f3 = five[4].id;
  // One briefing each of tiers 1, 2 and 4, so the overview has three parts: "Three things, all
  // from api. One wants you, one hit a snag, and one is done." Counting from 0, the parts begin at
  // words 5, 8 and 12, which are the words the cues must carry.
  LineItems three = {LinesBrief("question", "api", "s1"), LinesBrief("snag", "api", "s1"), LinesBrief("done", "api", "s1")};
  const std::string q = three[0].id, s = three[1].id, f = three[2].id;
  LineItems quiet = {LinesBrief("progress", "api", "s1"), LinesBrief("done", "api", "s1")};
  const std::string p = quiet[0].id, g = quiet[1].id;
  const std::string one = snag.id;
  const std::string o1 = oneSession[0].id, o2 = oneSession[1].id;

  struct Case {
    const char* name;
    json::Value got;
    std::string want;
  };
  // Words are counted from 0 and split at blanks. In "Five things, from three sessions. Two want
  // you, and three are done." word 5 is "Two" and word 8 is the "and" that opens the second part.
  // At word 8 the new rows are lit before the old ones are unlit, and the last part's rows stay
  // lit. The backup notice is 11 words long, which turns 5 and 8 into 16 and 19.
  const Case cases[] = {
      {"one snag lights at word 0", overviewLine({&snag, 1}).cues, "light " + one + "@0"},
      {"one tier lights every row after the head", overviewLine(oneSession).cues,
       "light " + o1 + "@5, light " + o2 + "@5"},
      {"each part lights its rows and unlights the part before",
       overviewLine(five).cues,
       "light " + d1 + "@5, light " + d2 + "@5, light " + f1 + "@8, light " + f2 + "@8, light " + f3 +
           "@8, unlight " + d1 + "@8, unlight " + d2 + "@8"},
      {"three parts", overviewLine(three).cues,
       "light " + q + "@5, light " + s + "@8, unlight " + q + "@8, light " + f + "@12, unlight " + s + "@12"},
      {"the backup voice moves every cue 11 words on", openingLine(five, true, true).cues,
       "light " + d1 + "@16, light " + d2 + "@16, light " + f1 + "@19, light " + f2 + "@19, light " + f3 +
           "@19, unlight " + d1 + "@19, unlight " + d2 + "@19"},
      {"ending: still waiting lights at word 4", endingLine({&snag, 1}, true).cues, "light " + one + "@4"},
      {"ending after something that needed you lights at word 5", endingLine(quiet, true).cues,
       "light " + p + "@5, light " + g + "@5"},
      {"ending: it's it for now lights at word 4", endingLine(quiet, false).cues, "light " + p + "@4, light " + g + "@4"},
      {"nothing left, no cues", endingLine(LineItems{}, false).cues, ""},
      {"unlight rows", unlightRows(quiet, 3), "unlight " + p + "@3, unlight " + g + "@3"},
  };
  for (const Case& c : cases) EXPECT_EQ(LinesCues(c.got), c.want) << c.name;
  // The other cases read cues through LinesCues, which hides their form. This one pins the JSON
  // itself: "word" as a number, then "do", then "target", with the "b-" in front of the id.
  EXPECT_EQ(LinesText(lightRows({&snag, 1}, 2)), R"([{"word":2,"do":"light","target":"b-)" + snag.id + R"("}])");
}

TEST(RollupLines, ShiftCues) {
  json::Value cues = json::Value::array();
  // Two odd entries: a string, which is dropped, and an object without a "word", which is kept
  // with nothing added to it. The result therefore has one entry where the input had two.
  cues.push_back("a string");
  cues.push_back(json::Value{{"do", "light"}, {"target", "a"}});
  json::Value shifted = shiftCues(cues, 3);
  EXPECT_EQ(LinesText(shifted), R"([{"do":"light","target":"a"}])");

  // Decoded text keeps numbers as they were written, so 1.50 has to come back as 1.50. A "word"
  // that is a string stays as it is, and 4.9 loses its fraction before the shift: 4 + 11 = 15. The
  // last number would pass the largest 64-bit integer and stops at 9223372036854775807 instead of
  // wrapping round.
  auto doc = scene::decode(R"([{"word":2,"do":"light","target":"a","at":1.50},{"word":"4"},{"word":1e300},)"
                           R"({"word":4.9},{"word":12.0},{"word":9223372036854775800}])");
  ASSERT_TRUE(doc.has_value());
  const std::string before = LinesText(*doc);
  EXPECT_EQ(LinesText(shiftCues(*doc, 11)),
            R"([{"word":13,"do":"light","target":"a","at":1.50},{"word":"4"},{"word":1e300},)"
            R"({"word":15},{"word":12.0},{"word":9223372036854775807}])");
  // The text taken before the call shows that shifting builds a new list and leaves the decoded
  // one alone.
  EXPECT_EQ(LinesText(*doc), before);

  // These are real doubles built in memory, and NaN has to be made this way because JSON text
  // cannot express it. 4.9 becomes 4 + 2 = 6, while NaN and 1e300 have no 64-bit integer to move
  // to and come back unchanged. NaN does not equal itself, hence the check with isnan.
  json::Value floats = json::Value::array({json::Value{{"word", 4.9}}, json::Value{{"word", std::nan("")}},
                                           json::Value{{"word", 1e300}}});
  json::Value moved = shiftCues(floats, 2);
  EXPECT_EQ(moved[0]["word"], 6);
  EXPECT_TRUE(std::isnan(moved[1]["word"].get<double>()));
  EXPECT_EQ(moved[2]["word"].get<double>(), 1e300);
  EXPECT_EQ(LinesText(shiftCues("not a list", 1)), "[]");
}

// The steps as "kind: say [ids of `of`]" lines.
std::vector<std::string> LinesSteps(const std::vector<rollupStep>& steps) {
  std::vector<std::string> out;
  for (const rollupStep& st : steps) {
    std::string line = st.kind + ": " + st.say;
    // Only a "briefing" step has its own briefing in `it`, shown in brackets. The ids after it
    // come from `of`, so a connective's run or a group's members can be checked in the same line
    // as the words.
    if (st.kind == "briefing") line += " [" + st.it.id + "]";
    for (const protocol::BacklogItem& item : st.of) line += " " + item.id;
    out.push_back(line);
  }
  return out;
}

TEST(RollupLines, Steps) {
  protocol::BacklogItem d = LinesBrief("decision", "api", "s1", "Pick a name?");
  // This text already opens with its own label, "Web here.", so the told line must not announce it
  // a second time.
  protocol::BacklogItem s1 = LinesBrief("snag", "web", "s2", "Web here. The build broke.");
  protocol::BacklogItem s2 = LinesBrief("snag", "cli", "s3", "Tests fail.");
  protocol::BacklogItem p = LinesBrief("progress", "api", "s1", "Half way.");
  // With a short form set, the line says that and not the text. The identity's name likewise goes
  // before the project, so this one is announced as "Rex here." and not as cli.
  s2.short_ = "Tests fail again.";
  s2.identity.name = "rex";

  // The first briefing gets no connective since nothing was told before it. The snags share one,
  // whose run lists both ids and whose noun is plural for that reason.
  EXPECT_EQ(LinesSteps(rollupSteps(LineItems{d, s1, s2, p}, 0, false)),
            (std::vector<std::string>{
                "briefing: Api here. Pick a name? [" + d.id + "]",
                "connective: Next, the snags. " + s1.id + " " + s2.id,
                "briefing: Web here. The build broke. [" + s1.id + "]",
                "briefing: Rex here. Tests fail again. [" + s2.id + "]",
                "connective: Then a progress note. " + p.id,
                "briefing: Api here. Half way. [" + p.id + "]",
            }));
  // The run of a tier holds its briefings further on too.
  EXPECT_EQ(LinesSteps(rollupSteps(LineItems{d, s1, p, s2}, 0, false)),
            (std::vector<std::string>{
                "briefing: Api here. Pick a name? [" + d.id + "]",
                "connective: Next, the snags. " + s1.id + " " + s2.id,
                "briefing: Web here. The build broke. [" + s1.id + "]",
                "connective: Then a progress note. " + p.id,
                "briefing: Api here. Half way. [" + p.id + "]",
                "connective: Next, the snag. " + s2.id,
                "briefing: Rex here. Tests fail again. [" + s2.id + "]",
            }));
  // No connective before the first briefing told, whatever its tier.
  EXPECT_EQ(LinesSteps(rollupSteps(LineItems{s1, p}, 0, false)),
            (std::vector<std::string>{
                "briefing: Web here. The build broke. [" + s1.id + "]",
                "connective: Then a progress note. " + p.id,
                "briefing: Api here. Half way. [" + p.id + "]",
            }));
  // Carrying on after a snag: none before the next snag, none into a decision.
  EXPECT_EQ(LinesSteps(rollupSteps(LineItems{s2, d}, 2, false)),
            (std::vector<std::string>{"briefing: Rex here. Tests fail again. [" + s2.id + "]",
                                      "briefing: Api here. Pick a name? [" + d.id + "]"}));

  // The second value is the text the line was made from: the short form without the announced
  // label for s2, the whole text for s1, whose label is part of it.
  EXPECT_EQ(briefingLine(s2), (std::pair<std::string, std::string>{"Rex here. Tests fail again.", "Tests fail again."}));
  EXPECT_EQ(briefingLine(s1), (std::pair<std::string, std::string>{"Web here. The build broke.", s1.text}));

  // Grouped: tiers 1 and 2 told, the quiet ones summed up after them.
  EXPECT_EQ(LinesSteps(rollupSteps(LineItems{p, d, LinesBrief("done", "web", "s2", "Shipped."), LinesBrief("weird", "api", "s1", "Hm.")},
                              0, true))[0],
            "briefing: Api here. Pick a name? [" + d.id + "]");
  // All twenty are of session s1, so only the project can part them: numbers 0 to 11 are api, 12
  // to 19 web. Odd numbers are done, which makes six of the twelve and four of the eight finished.
  // Times rise with i, so the latest are steps 11 and 19.
  LineItems twenty;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back(LinesBrief(i % 2 ? "done" : "progress", i < 12 ? "api" : "web", "s1", "Step " + std::to_string(i) + "."));
  }
  const std::vector<rollupStep> grouped = rollupSteps(twenty, 0, true);
  // ASSERT, because the lines below index both groups.
  ASSERT_EQ(grouped.size(), 2u);
  EXPECT_EQ(grouped[0].say, "Twelve notes from api, six of them finished. Latest: step 11.");
  EXPECT_EQ(grouped[1].say, "Eight notes from web, four of them finished. Latest: step 19.");
  EXPECT_EQ(grouped[0].kind, "group");
  EXPECT_EQ(grouped[1].of.size(), 8u);
  // None of the twenty is a decision or question, so the opening promises only to sum up and does
  // not mention playing what needs the user.
  EXPECT_TRUE(openingLine(twenty, true, false).say.ends_with(" I'll sum them up."));
}

TEST(RollupLines, QuietGroupsLargestFirstThenFirstSeen) {
  // Sizes decide first: b and the blank-project group of s3 have two each, a and c one each. Among
  // equals the one seen first stays ahead, so the order is b, s3, a, c, although a stands first in
  // the list. Within a group the briefings keep the order they came in.
  LineItems items = {LinesBrief("progress", "a", "s1"), LinesBrief("progress", "b", "s2"), LinesBrief("progress", " ", "s3"),
                 LinesBrief("progress", "b", "s2"), LinesBrief("progress", "c", "s4"), LinesBrief("progress", "", "s3")};
  std::vector<std::string> got;
  for (const LineItems& group : quietGroups(items)) {
    std::string ids;
    for (const protocol::BacklogItem& item : group) ids += item.id + " ";
    got.push_back(ids);
  }
  // A blank project groups by session: items 2 and 5 are one group.
  EXPECT_EQ(got, (std::vector<std::string>{items[1].id + " " + items[3].id + " ", items[2].id + " " + items[5].id + " ",
                                           items[0].id + " ", items[4].id + " "}));
}

}  // namespace
}  // namespace pellora::daemon
