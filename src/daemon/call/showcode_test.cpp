/*
 * Runs the `show_code` tool against a real daemon and small git repositories, and checks its JSON
 * answers, its log lines and what it remembers. The fixture starts the daemon and makes one
 * project with a file of known line numbers, so tests can ask for exact lines. Requests go through
 * one helper that builds the arguments from JSON, while memory and walkthroughs are planted
 * directly in the daemon's state under their locks. The later tests put a hand-made tour in place
 * to check the order of the search and when the tour is left out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/call/showcode_testing.h"
#include "daemon/call/tools.h"
#include "daemon/walk/livewalk.h"

namespace pellora::daemon {
namespace {

using calltest::plainRows;
using calltest::ShowCodeTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A Go file of 60 lines with parseConfig defined on line 30.
std::string configGo() {
  // The package line is 1, the notes fill 2 to 29, the function opens on 30, the steps fill 31 to
  // 59 and the brace closes on 60. Each step carries its own line number, so a test can tell from
  // the text which line came back.
  std::string text = "package fixture\n";
  for (int n = 2; n < 30; ++n) text += "// note " + std::to_string(n) + "\n";
  text += "func parseConfig(path string) error {\n";
  for (int n = 31; n < 60; ++n) text += "\tstep" + std::to_string(n) + "()\n";
  text += "}\n";
  return text;
}

// Adds to the base fixture one ready project and the short helpers for asking and for planting a
// memory.
class ShowCodeRunTest : public ShowCodeTest {
 protected:
  void SetUp() override {
    // The daemon must be running before the tests use `d`; the project folder is made under the
    // root that the daemon was told to search.
    StartWithProjects();
    fixture = Project("fixture", {{"config.go", configGo()}});
  }
  json::Value Show(const std::string& conversation, const json::Value& args) {
    // A missing key becomes an empty string, as for an argument that was left out. The value must
    // be a JSON string, or the get throws.
    auto text = [&](const char* key) { return args.contains(key) ? args[key].get<std::string>() : std::string(); };
    // Numbers keep their JSON form, so the string "40" arrives with its quotes and null arrives as
    // the word null. The code under test has to cope with both.
    auto raw = [&](const char* key) { return args.contains(key) ? args[key].dump() : std::string(); };
    return liveShowCode(
        *d, conversation,
        liveShowCodeArgs{text("code"), text("project"), text("session"), text("file"), raw("line"), raw("pr")});
  }
  void Remember(const std::string& conversation, walk::CodePlace place, const std::string& path) {
    liveCodeState& memory = liveCode(*d);
    std::lock_guard lock(memory.mu);
    // Replaces whatever the conversation remembered, stamped with the present moment as if the
    // code had just been shown.
    memory.last[conversation] = liveCodeShown{std::move(place), path, base::Time::Now()};
  }
  walk::CodePlace Fixture(std::string name = "fixture") {
    walk::CodePlace p;
    p.Dir = fixture;
    p.Name = std::move(name);
    return p;
  }
  // The project's directory as Project returned it, used as the `Dir` of places and as the working
  // directory of sessions.
  std::string fixture;
};

TEST(ShowCodeToolTest, TheDefinition) {
  json::Value tool = showCodeTool();
  EXPECT_EQ(tool["type"], "function");
  EXPECT_EQ(tool["name"], "show_code");
  EXPECT_THAT(tool["description"].get<std::string>(),
              ::testing::StartsWith("Put some code on Tavi's screen, at any point in the call, with or without a "
                                    "walkthrough: whenever he asks to see, show, bring up or pull up code,"));
  EXPECT_THAT(tool["description"].get<std::string>(), ::testing::EndsWith("or where it last looked. Reads only."));
  const json::Value& params = tool["parameters"];
  EXPECT_EQ(params["type"], "object");
  // Every argument may be left out, so the schema must not demand one.
  EXPECT_FALSE(params.contains("required"));
  std::vector<std::string> names, types;
  for (const auto& [name, p] : params["properties"].items()) {
    names.push_back(name);
    types.push_back(p["type"]);
    EXPECT_FALSE(p.value("description", "").empty()) << name;
  }
  // The order is checked too, so the definition has to list its properties in the order in which
  // they were added.
  EXPECT_THAT(names, ElementsAre("code", "project", "session", "file", "line", "pr"));
  EXPECT_THAT(types, ElementsAre("string", "string", "string", "string", "integer", "integer"));
  EXPECT_EQ(params["properties"]["line"]["description"], "A line number he named; leave out otherwise.");
}

TEST_F(ShowCodeRunTest, WithNothingToGoOnItAsksWhichProject) {
  json::Value answer = Show("c1", {{"code", "parseConfig"}});
  // Comparing the dumps pins the order of the members as well as their words.
  EXPECT_EQ(answer.dump(), json::Value({{"found", false},
                                        {"error", "I don't know which project that code is in."},
                                        {"next",
                                         "Ask Tavi which project or repository it is in (or which session), "
                                         "in a few words, then call show_code again with it as project. "
                                         "Never tell him you can't show code."}})
                               .dump());
  EXPECT_EQ(linesWith("voice-openai: c1 show_code(\"parseConfig\"): nowhere to look"), 1);

  // Code last found in the tour is remembered with an empty place: it is
  // not searched again as a place.
  Remember("", walk::CodePlace{}, "src/mute.go");
  // An empty conversation ID still has its own memory entry, and the log shows it as a dash.
  EXPECT_EQ(Show("", {{"code", "that"}})["error"], "I don't know which project that code is in.");
  EXPECT_EQ(linesWith("voice-openai: - show_code(\"that\"): nowhere to look"), 1);
}

TEST_F(ShowCodeRunTest, ANamedProjectIsSearchedAndTheFindingRemembered) {
  // The spaces around the name are there to show that it is trimmed before the lookup.
  json::Value answer = Show("c1", {{"code", "parseConfig"}, {"project", " fixture "}});
  ASSERT_EQ(answer["found"], true) << answer.dump();
  EXPECT_EQ(answer["name"], "parseConfig");
  EXPECT_EQ(answer["file"], "config.go");
  EXPECT_EQ(answer["found_by"], "definition");
  EXPECT_EQ(answer["where"], "fixture (local clone)");
  EXPECT_THAT(answer["code"].get<std::vector<std::string>>(),
              ::testing::Contains("  30   func parseConfig(path string) error {"));
  // Finding and showing are separate results: the code is found and returned although no screen
  // took it.
  EXPECT_EQ(answer["shown"], false);
  {
    liveCodeState& memory = liveCode(*d);
    std::lock_guard lock(memory.mu);
    // The finding must be stored with its checkout and file, because the follow-up below has
    // nothing else to go on.
    EXPECT_EQ(memory.last["c1"].place.Dir, fixture);
    EXPECT_EQ(memory.last["c1"].path, "config.go");
  }

  // A follow-up names nothing: the remembered place and file.
  answer = Show("c1", {{"code", "line 40 of that"}});
  // Neither project nor file is given here, so `config.go` can only come from the memory of the
  // first request.
  ASSERT_EQ(answer["found"], true) << answer.dump();
  EXPECT_EQ(answer["file"], "config.go");
  EXPECT_EQ(answer["found_by"], "lines");
  EXPECT_EQ(answer["where"], "fixture (local clone)");
}

TEST_F(ShowCodeRunTest, TheLineIsAWholeNumberHoweverItIsSent) {
  struct Case {
    json::Value line;
    bool lines;
  } cases[] = {
      {40, true},  {"40", true},     {40.0, true},   {40.7, true},   {nullptr, false},
      {"", false}, {"forty", false}, {"NaN", false}, {1e300, false}, {5e9, false},
  };
  for (const auto& c : cases) {
    // Planted again for each case, so that no case depends on what the one before it left in
    // memory.
    Remember("c2", Fixture(), "config.go");
    json::Value answer = Show("c2", {{"code", "that"}, {"line", c.line}});
    if (c.lines) {
      ASSERT_EQ(answer["found"], true) << c.line.dump() << ": " << answer.dump();
      EXPECT_EQ(answer["found_by"], "lines") << c.line.dump();
      EXPECT_THAT(answer["code"].get<std::vector<std::string>>(), ::testing::Contains("  40     step40()"))
          << c.line.dump();
    } else {
      // Without a usable line, "that" alone finds nothing in this project, which shows that the
      // bad value was dropped and not turned into some other line.
      EXPECT_EQ(answer["found"], false) << c.line.dump() << ": " << answer.dump();
      EXPECT_EQ(answer["looked_for"], "that") << c.line.dump();
    }
  }
}

TEST_F(ShowCodeRunTest, CodeFoundNowhereNamesWhereItLooked) {
  json::Value answer = Show("c1", {{"code", "zzzMissingThing"}, {"project", "fixture"}});
  // The place appears twice, as a list entry for the caller and inside the error sentence, and
  // both must use the same description.
  EXPECT_EQ(answer.dump(),
            json::Value({{"found", false},
                         {"looked_for", "zzzMissingThing"},
                         {"searched", json::Value::array({"fixture (local clone)"})},
                         {"error", "Couldn't find zzzMissingThing in fixture (local clone)."},
                         {"next",
                          "Tell Tavi in a few words where you looked, and ask him for another name for it, "
                          "the file it is in, or which project; then call show_code again. Never tell him "
                          "you can't show code."}})
                .dump());
  // The line is matched up to the opening bracket, because the time taken that follows it differs
  // from run to run.
  EXPECT_EQ(linesWith("voice-openai: c1 show_code(\"zzzMissingThing\"): not found in fixture (local clone) ("), 1);
  // With no code given, the answer falls back to its fixed phrase.
  EXPECT_EQ(Show("c1", {{"project", "fixture"}})["looked_for"], "the code being talked about");
  // The words are logged as they are, whatever signs they hold.
  Show("c1", {{"code", "zzz 100%d"}, {"project", "fixture"}});
  // The "%d" must come out unchanged; it would not if the words were used as part of a format.
  EXPECT_EQ(linesWith("voice-openai: c1 show_code(\"zzz 100%d\"): not found in fixture (local clone) ("), 1);
}

TEST_F(ShowCodeRunTest, EachPlaceAndEachDescriptionOnce) {
  // Each case remembers one place and names the project in its words, so two places are collected.
  // In the first they share a key and one search is made; in the second the trailing slash makes
  // the keys differ, and only the equal description is folded.
  struct Case {
    const char* name;
    walk::CodePlace remembered;
    std::vector<std::string> searched;
  } cases[] = {
      // The same checkout at the same revision as the project named in the
      // words: searched once, under the name it was remembered by.
      {"same place", Fixture("Ada session's project"), {"Ada session's project (local clone)"}},
      // Another place that the finder describes alike: its text once.
      {"same description", walk::CodePlace{fixture + "/", "", "", "", "fixture", {}, ""}, {"fixture (local clone)"}},
  };
  for (const auto& c : cases) {
    Remember("c3", c.remembered, "config.go");
    ran.clear();
    json::Value answer = Show("c3", {{"code", "zzzMissingThing in the fixture"}});
    EXPECT_EQ(answer["searched"], json::Value(c.searched)) << c.name << ": " << answer.dump();
  }
}

TEST_F(ShowCodeRunTest, TheSessionLastGoneIntoGivesItsProject) {
  // The session must be registered as well as noted: the note holds just its ID, and the directory
  // comes from the routing candidates.
  Session("s1", "Ada", "fixture", fixture);
  liveCodeNoteSession(*d, "c4", "s1");
  json::Value answer = Show("c4", {{"code", "zzzMissingThing"}});
  EXPECT_EQ(answer["searched"], json::Value::array({"Ada session's project (local clone)"})) << answer.dump();
  // A session no longer among the candidates gives nothing.
  liveCodeNoteSession(*d, "c5", "gone");
  // The noted ID matches no candidate, so no place is collected and the answer is the one for
  // knowing nothing.
  EXPECT_EQ(Show("c5", {{"code", "zzzMissingThing"}})["error"], "I don't know which project that code is in.");
}

TEST_F(ShowCodeRunTest, ASessionThatIsNotKnownIsAskedAbout) {
  json::Value answer = Show("c1", {{"code", "parseConfig"}, {"session", " zzz "}});
  // With no sessions registered the answer has no `sessions` member, which the full comparison
  // also checks.
  EXPECT_EQ(answer.dump(), json::Value({{"found", false},
                                        {"error", "There is no session called zzz."},
                                        {"next",
                                         "Ask Tavi which session or project the code is in, then call "
                                         "show_code again with it."}})
                               .dump());
  // The known sessions' labels are offered.
  Session("s1", "Ada", "fixture", fixture);
  Session("s2", "Bob", "fixture", fixture);
  answer = Show("c1", {{"session", "zzz"}});
  EXPECT_EQ(answer["error"], "There is no session called zzz.");
  ASSERT_TRUE(answer.contains("sessions")) << answer.dump();
  // The order of the labels is left open on purpose; only the set matters.
  EXPECT_THAT(answer["sessions"].get<std::vector<std::string>>(), ::testing::UnorderedElementsAre("Ada", "Bob"));
}

// A walkthrough of the fixture whose planned tour has stops 2 and 3, on
// stop 2.
std::shared_ptr<liveWalk> fixtureWalk(const std::string& dir) {
  // Built by hand, with the stops entered twice: in the tour, and in the walkthrough's own map
  // with their details. Stop 1 is left out, so a stop's number is not its index in the tour.
  auto live = std::make_shared<liveWalk>();
  walk::Subject s;
  s.Kind = "repo";
  s.Project = "fixture";
  s.Dir = dir;
  live->subject = s;
  auto tour = std::make_shared<walk::Tour>();
  for (int n : {2, 3}) {
    walk::Stop st;
    st.N = n;
    st.Title = "Stop " + std::to_string(n);
    st.Path = "src/mute" + std::to_string(n) + ".go";
    st.Rows = plainRows(1, 4);
    st.From = 1;
    st.To = 4;
    tour->Stops.push_back(st);
    live->stops[n] = walk::Beat{};
    live->stops[n].Detail = std::make_shared<walk::Stop>(st);
  }
  live->tour = tour;
  live->planned = true;
  // There is no bookmark, so this position decides which stop an unnamed request refers to.
  live->cur = 2;
  return live;
}

TEST_F(ShowCodeRunTest, InAWalkthroughTheTourIsSearchedFirst) {
  auto live = fixtureWalk(fixture);
  {
    liveWalkState& walks = liveWalks(*d);
    std::lock_guard lock(walks.mu);
    // Registering the walkthrough under the conversation's ID is what makes the tool find it.
    walks.active["w1"] = live;
  }
  // No arguments at all: the answer is the file of stop 2, where the walkthrough stands.
  json::Value answer = Show("w1", {});
  ASSERT_EQ(answer["found"], true) << answer.dump();
  EXPECT_EQ(answer["file"], "src/mute2.go");
  EXPECT_EQ(answer["where"], "the walkthrough's code");
  EXPECT_TRUE(base::HasSuffix(answer["next"].get<std::string>(),
                              " The walkthrough waits: when he wants to carry on with it, call walk_resume."));
  // No command ran, so the answer came from the tour without touching the repository.
  EXPECT_TRUE(Ran().empty());
  {
    liveWalkState& walks = liveWalks(*d);
    std::lock_guard lock(walks.mu);
    // The stage is marked as taken by the code, so the planning's progress does not cover it.
    EXPECT_TRUE(walks.stageTaken["w1"]);
  }
  {
    // Found in the tour: remembered with no place.
    liveCodeState& memory = liveCode(*d);
    std::lock_guard lock(memory.mu);
    // The empty directory keeps this memory from being collected as a place in the next request.
    EXPECT_TRUE(memory.last["w1"].place.Dir.empty());
    EXPECT_EQ(memory.last["w1"].path, "src/mute2.go");
  }

  // Not in the tour: its repository next, then the other places; the
  // walkthrough's descriptions come first.
  Project("fixture-tools", {{"other.go", "package other\n"}});
  answer = Show("w1", {{"code", "zzzMissingThing in fixture tools"}});
  // The tour misses first, then its repository, and last the project recognised from the words
  // "fixture tools", although its folder is spelled with a hyphen.
  EXPECT_EQ(answer["searched"],
            json::Value::array({"the walkthrough's code", "fixture (local clone)", "fixture-tools (local clone)"}))
      << answer.dump();
}

TEST_F(ShowCodeRunTest, InAWalkthroughANamedSessionOrAnotherProjectSkipsIt) {
  auto live = fixtureWalk(fixture);
  {
    liveWalkState& walks = liveWalks(*d);
    // One walkthrough serves three conversations, so each request below starts with a walkthrough
    // but without the memory of the others.
    std::lock_guard lock(walks.mu);
    walks.active["w2"] = live;
    walks.active["w3"] = live;
    walks.active["w4"] = live;
  }
  // With both listings failing, an unknown project gets the answer that GitHub could not be read,
  // and not the one for a repository that does not exist.
  gh.Fail("repo list", 1, "not logged in");
  gh.Fail("api user/orgs", 1, "not logged in");

  EXPECT_EQ(Show("w2", {{"session", "zzz"}})["error"], "There is no session called zzz.");
  json::Value other = Show("w3", {{"project", "nosuch"}});
  EXPECT_EQ(other["error"],
            "There is no project called nosuch on this computer, and the list of repositories on "
            "GitHub could not be read just now.");
  // The tour was skipped for another project, so there is no searched list to hand back with the
  // refusal.
  EXPECT_FALSE(other.contains("searched"));
  EXPECT_EQ(linesWith("voice-openai: w3 show_code(\"\"): project \"nosuch\": There is no project called nosuch"), 1);
  {
    liveWalkState& walks = liveWalks(*d);
    std::lock_guard lock(walks.mu);
    // Skipping the tour does not skip the mark: any request for code during a walkthrough takes
    // the stage.
    EXPECT_TRUE(walks.stageTaken["w2"]);
    EXPECT_TRUE(walks.stageTaken["w3"]);
  }
  // Named as the walkthrough's own but not a project here: the walkthrough
  // is searched, and the refusal says where.
  {
    std::lock_guard lock(live->mu);
    // The subject gets a name that differs from the request only in its capitals, and a directory
    // without a project, so the walkthrough matches while the project lookup does not.
    live->subject->Project = "Fixture Two";
    live->subject->Dir = root / "elsewhere";
  }
  json::Value own = Show("w4", {{"code", "zzzMissingThing"}, {"project", "fixture two"}});
  ASSERT_TRUE(own.contains("searched")) << own.dump();
  // Just the first entry is checked: the tour has to lead the list, whatever follows it.
  EXPECT_EQ(own["searched"][0], "the walkthrough's code");
}

}  // namespace
}  // namespace pellora::daemon
