/*
 * Pins the JSON text of the scene, style, conversation-mode and command-line records. A test
 * builds a record, encodes it and compares the whole text, so member order, escaping and which
 * empty members are left out are all part of the contract. Decoding is checked from hand-written
 * text or from text just encoded, and wrong JSON types must give a non-empty error. The tests
 * share no state; the last one runs the records that have a type member through one common check.
 */
#include "protocol/scene.h"

#include <string>

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

TEST(Scene, DocumentIsEmbeddedAsItIs) {
  Scene scene{.scene_id = "sc1", .scene = Parsed(R"({"format":"pellora.scene/0","z":1,"a":[1.5,"x<y"]})")};
  EXPECT_EQ(Encoded(scene),
            R"({"type":"scene","scene_id":"sc1","scene":{"format":"pellora.scene/0","z":1,"a":[1.5,"x\u003cy"]}})");
  // A scene without a document still writes the member, as null, while the empty strings and false
  // flags around it are left out.
  EXPECT_EQ(Encoded(Scene{.scene_id = "sc0"}), R"({"type":"scene","scene_id":"sc0","scene":null})");

  // With every member set, the text fixes the full order, in which the document comes last.
  Scene full{.scene_id = "sc2", .plugin = "chart", .version = "3", .preview = true, .say = "Here it is.",
             .request_id = "q1", .await = true, .scene = Parsed(R"({"format":"pellora.scene/0"})")};
  std::string text = Encoded(full);
  EXPECT_EQ(text, R"({"type":"scene","scene_id":"sc2","plugin":"chart","version":"3","preview":true,)"
                  R"("say":"Here it is.","request_id":"q1","await":true,"scene":{"format":"pellora.scene/0"}})");
  // Encoding the decoded record again must give the same text, which covers the members that are
  // not compared one by one.
  Scene back = Decoded<Scene>(text);
  EXPECT_TRUE(back.await);
  EXPECT_EQ(back.scene, Parsed(R"({"format":"pellora.scene/0"})"));
  EXPECT_EQ(Encoded(back), text);
}

// Sorting comes from the std::map that holds the parameters, so it reaches the top level only.
// Objects inside a parameter keep their own order.
TEST(SceneRequest, ParamsAreSortedByNameAndLeftOutWhenEmpty) {
  EXPECT_EQ(Encoded(SceneRequest{.request_id = "q1", .plugin = "clock"}),
            R"({"type":"scene_request","request_id":"q1","plugin":"clock"})");
  // The input order zoom, city, opts comes out as city, opts, zoom, while "b" stays before "a"
  // inside opts.
  SceneRequest request = Decoded<SceneRequest>(
      R"({"type":"scene_request","request_id":"q2","plugin":"chart","params":{"zoom":2,"city":"Oslo","opts":{"b":1,"a":[true,null]}}})");
  // The size is asserted first because operator[] below would add a null entry for a missing name.
  ASSERT_EQ(request.params.size(), 3u);
  EXPECT_EQ(request.params["city"], "Oslo");
  EXPECT_EQ(Encoded(request), R"({"type":"scene_request","request_id":"q2","plugin":"chart",)"
                              R"("params":{"city":"Oslo","opts":{"b":1,"a":[true,null]},"zoom":2}})");
  // Parameters must be a JSON object, and a number is not converted to a string.
  EXPECT_NE(DecodeError<SceneRequest>(R"({"params":["a"]})"), "");
  EXPECT_NE(DecodeError<SceneRequest>(R"({"plugin":3})"), "");

  // The body of a POST has no type member, so this text starts with the plugin.
  SceneRunRequest run{.plugin = "chart"};
  EXPECT_EQ(Encoded(run), R"({"plugin":"chart"})");
  run.params["n"] = 3;
  run.say = "A chart.";
  EXPECT_EQ(Encoded(run), R"({"plugin":"chart","params":{"n":3},"say":"A chart."})");
  EXPECT_EQ(Decoded<SceneRunRequest>(Encoded(run)).params.at("n"), 3);
}

// Covers which members stay when empty: "ok" is written even when false, so a failed request says
// so outright, while an empty error is left out.
TEST(SceneRecords, StatusShowAskAndPluginRequests) {
  EXPECT_EQ(Encoded(SceneStatus{.request_id = "q1"}), R"({"type":"scene_status","request_id":"q1","ok":false})");
  EXPECT_EQ(Encoded(SceneStatus{.request_id = "q1", .error = "this app did not say it draws scenes"}),
            R"({"type":"scene_status","request_id":"q1","ok":false,"error":"this app did not say it draws scenes"})");
  EXPECT_TRUE(Decoded<SceneStatus>(R"({"type":"scene_status","request_id":"q1","ok":true})").ok);

  // Unlike in Scene, a null document is left out here, so a request that names a sample carries no
  // "scene" member.
  EXPECT_EQ(Encoded(SceneShowRequest{}), "{}");
  EXPECT_EQ(Encoded(SceneShowRequest{.sample = "weather", .say = "Look."}), R"({"sample":"weather","say":"Look."})");
  SceneShowRequest show = Decoded<SceneShowRequest>(R"({"scene":{"format":"pellora.scene/0","blocks":[]}})");
  EXPECT_EQ(show.scene, Parsed(R"({"format":"pellora.scene/0","blocks":[]})"));
  EXPECT_EQ(Encoded(show), R"({"scene":{"format":"pellora.scene/0","blocks":[]}})");
  // A missing document reads as JSON null, which is how a receiver can tell that only a sample was
  // named.
  EXPECT_TRUE(Decoded<SceneShowRequest>(R"({"sample":"x"})").scene.is_null());

  // The text and the draft id are written even when empty; the builder's context is not.
  EXPECT_EQ(Encoded(SceneAskRequest{}), R"({"text":""})");
  EXPECT_EQ(Encoded(PluginBuildRequest{.request = "a clock"}), R"({"request":"a clock"})");
  EXPECT_EQ(Encoded(PluginBuildRequest{.request = "a clock", .context = "big digits"}),
            R"({"request":"a clock","context":"big digits"})");
  EXPECT_EQ(Encoded(PluginApproveRequest{}), R"({"draft_id":""})");
  EXPECT_EQ(Decoded<PluginApproveRequest>(R"({"draft_id":"p1"})").draft_id, "p1");
}

// Both flags and the project map are written at their defaults, so an app sees false and {} rather
// than a gap. The error is left out when empty.
TEST(Style, FlagsAndProjectsAreWrittenEvenWhenFalseOrEmpty) {
  Style style{.text = "Be brief.", .default_ = "Be brief.", .source = "the built-in default"};
  EXPECT_EQ(Encoded(style), R"({"type":"style","text":"Be brief.","default":"Be brief.","customised":false,)"
                            R"("source":"the built-in default","enabled":false,"projects":{}})");

  style.text = "Be very brief.";
  style.customised = true;
  style.enabled = true;
  // The map sorts by project name: web, api goes in and api, web comes out.
  style.projects = {{"web", true}, {"api", false}};
  style.error = "no project named";
  std::string text = Encoded(style);
  EXPECT_EQ(text, R"({"type":"style","text":"Be very brief.","default":"Be brief.","customised":true,)"
                  R"("source":"the built-in default","enabled":true,"projects":{"api":false,"web":true},)"
                  R"("error":"no project named"})");
  Style back = Decoded<Style>(text);
  EXPECT_EQ(back.default_, "Be brief.");
  EXPECT_EQ(back.projects, (std::map<std::string, bool>{{"api", false}, {"web", true}}));
  // Project values must be real booleans, and an empty array does not pass for an empty object.
  EXPECT_NE(DecodeError<Style>(R"({"projects":{"web":"on"}})"), "");
  EXPECT_NE(DecodeError<Style>(R"({"projects":[]})"), "");

  EXPECT_EQ(Encoded(StyleSet{.text = "Short."}), R"({"type":"style_set","text":"Short."})");
  EXPECT_EQ(Decoded<StyleSet>(R"({"type":"style_set","text":"Terse."})").text, "Terse.");
}

// The optional carries three meanings on the wire: null follows the machine-wide setting, and true
// or false overrides it. Leaving out null or writing it as false would lose one of them.
TEST(StyleProject, NoValueIsNullAndDiffersFromFalse) {
  StyleProject follow{.project = "web"};
  EXPECT_EQ(Encoded(follow), R"({"type":"style_project","project":"web","enabled":null})");
  EXPECT_EQ(Decoded<StyleProject>(Encoded(follow)).enabled, std::nullopt);
  // A missing member reads the same as null.
  EXPECT_EQ(Decoded<StyleProject>(R"({"type":"style_project","project":"web"})").enabled, std::nullopt);

  StyleProject off{.project = "web", .enabled = false};
  EXPECT_EQ(Encoded(off), R"({"type":"style_project","project":"web","enabled":false})");
  EXPECT_EQ(Decoded<StyleProject>(Encoded(off)).enabled, std::optional<bool>(false));
  EXPECT_EQ(Decoded<StyleProject>(R"({"project":"web","enabled":true})").enabled, std::optional<bool>(true));
  // The message follows the form of Go's encoding/json and names the record without its namespace,
  // then the JSON member.
  EXPECT_EQ(DecodeError<StyleProject>(R"({"project":"web","enabled":"no"})"),
            "json: cannot unmarshal string into Go struct field StyleProject.enabled of type bool");
}

// Only nullopt drops "enabled"; an optional that holds false is still written. A test for truth
// instead of presence would lose the news that the mode was turned off.
TEST(ConversationMode, EnabledIsLeftOutOnlyWhenAbsent) {
  EXPECT_EQ(Encoded(ConversationMode{}), R"({"type":"conversation_mode"})");
  EXPECT_EQ(Encoded(ConversationMode{.enabled = false}), R"({"type":"conversation_mode","enabled":false})");
  // The whole number 8 held in a double is written as 8, without a fraction.
  ConversationMode mode{.enabled = true, .silence_seconds = 8, .error = "could not save the setting"};
  std::string text = Encoded(mode);
  EXPECT_EQ(text, R"({"type":"conversation_mode","enabled":true,"silence_seconds":8,"error":"could not save the setting"})");
  ConversationMode back = Decoded<ConversationMode>(text);
  EXPECT_EQ(back.enabled, std::optional<bool>(true));
  EXPECT_EQ(back.silence_seconds, 8);
  EXPECT_EQ(Decoded<ConversationMode>(R"({"type":"conversation_mode"})").enabled, std::nullopt);

  // Here the flag is a plain bool and is written even when false, so a request to turn the mode
  // off is explicit.
  EXPECT_EQ(Encoded(ConversationModeSet{}), R"({"type":"conversation_mode_set","enabled":false})");
  ConversationModeSet set = Decoded<ConversationModeSet>(R"({"type":"conversation_mode_set","enabled":true,"why":"car"})");
  EXPECT_TRUE(set.enabled);
  EXPECT_EQ(set.why, "car");
  EXPECT_NE(DecodeError<ConversationModeSet>(R"({"enabled":"true"})"), "");
}

// These bodies keep their required text even when it is empty and drop the optional members at
// their empty or zero values.
TEST(CommandLineRequests, SayWalkAndCatchUp) {
  EXPECT_EQ(Encoded(SayRequest{.text = "Hello."}), R"({"text":"Hello."})");
  EXPECT_EQ(Encoded(SayRequest{.text = "Hello.", .voice = "nova"}), R"({"text":"Hello.","voice":"nova"})");
  EXPECT_EQ(Encoded(WalkRequest{}), R"({"text":""})");
  WalkRequest walk{.text = "the parser", .project = "web", .dir = "/src/web", .seconds = 300};
  std::string text = Encoded(walk);
  EXPECT_EQ(text, R"({"text":"the parser","project":"web","dir":"/src/web","seconds":300})");
  EXPECT_EQ(Decoded<WalkRequest>(text).seconds, 300);
  // Item 0 is left out, so on the wire it cannot be told apart from no item.
  EXPECT_EQ(Encoded(CatchUpRequest{}), "{}");
  EXPECT_EQ(Encoded(CatchUpRequest{.project = "web", .item = 2}), R"({"project":"web","item":2})");
  // Numbers in strings are refused, 1e30 does not fit an int, and a bare string is not accepted in
  // place of the object.
  EXPECT_NE(DecodeError<CatchUpRequest>(R"({"item":"2"})"), "");
  EXPECT_NE(DecodeError<WalkRequest>(R"({"seconds":1e30})"), "");
  EXPECT_NE(DecodeError<SayRequest>(R"("hello")"), "");
}

// Default-made records suffice because the type comes from each member's initialiser. The flag is
// true for the frames an app sends to the daemon and false for the other direction.
TEST(SceneRecords, FramesCarryTheirTypeFirst) {
  const FrameCase cases[] = {
      {Encoded(Scene{}), "scene", false},
      {Encoded(SceneRequest{}), "scene_request", true},
      {Encoded(SceneStatus{}), "scene_status", false},
      {Encoded(Style{}), "style", false},
      {Encoded(StyleSet{}), "style_set", true},
      {Encoded(StyleProject{}), "style_project", true},
      {Encoded(ConversationMode{}), "conversation_mode", false},
      {Encoded(ConversationModeSet{}), "conversation_mode_set", true},
  };
  ExpectFramesCarryTheirTypeFirst(cases);
}

}  // namespace
}  // namespace pellora::protocol
