/*
 * Exercises the config.json edits and ReadAnswerStyle against real files in a sandbox directory. A
 * test usually loads a configuration, puts chosen text at its ConfigPath, runs a setter or
 * EditFile, then compares the file byte for byte and the loaded values beside it. Two rules run
 * through the cases: a refused or failed edit leaves both file and memory as they were, and a
 * successful setter changes both. The last test runs edits from several threads against one shared
 * configuration and counts what survived.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/testenv.h"
#include "json/parse.h"

namespace pellora::config {
namespace {

using testing::Sandbox;

// A loaded configuration whose config.json holds `content` (no file when
// `content` is nullopt).
Resolved Loaded(Sandbox& sandbox, std::optional<std::string> content) {
  // The file has to be in place before Load reads it.
  if (content) Sandbox::Write(sandbox.state() + "/config.json", *content);
  auto r = Load();
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
  // void. A failed load is therefore reported and the test goes on with a default Resolved.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : Resolved();
}

TEST(EditFileTest, KeepsUntouchedMembersAndTheirNumberText) {
  Sandbox sandbox;
  // A repeated name keeps its last value.
  Resolved r = Loaded(sandbox, R"({"zeta": {"b": 7, "a": [1, 2.0e3, -0, 12345678901234567890123], "b": 1.50},
  "speech_fallback_seconds": 1.50, "not_modelled": "x<y & z", "engine": "say", "ok": true, "none": null})");
  ASSERT_TRUE(r.EditFile([](json::Value& settings) {
                 settings["engine"] = "openai";
                 settings["added"] = 2.5;
                 settings.erase("ok");
               }).has_value());
  // Members come out sorted by name at every level. The second "b" overwrites the 7 in its slot,
  // so 1.50 is written. The 23-digit number would lose digits as a double and survives only
  // because it is carried as text, while the added 2.5 is an ordinary double written by
  // json::Marshal.
  EXPECT_EQ(Sandbox::Read(r.ConfigPath), R"({
  "added": 2.5,
  "engine": "openai",
  "none": null,
  "not_modelled": "x\u003cy \u0026 z",
  "speech_fallback_seconds": 1.50,
  "zeta": {
    "a": [
      1,
      2.0e3,
      -0,
      12345678901234567890123
    ],
    "b": 1.50
  }
}
)");
  EXPECT_EQ(base::Stat(r.ConfigPath)->Perm(), 0600u);
  // The loaded settings are not changed by a plain edit.
  EXPECT_EQ(r.Engine, "say");
}

TEST(EditFileTest, NumbersReachTheChangeAsLiterals) {
  Sandbox sandbox;
  Resolved r = Loaded(sandbox, R"({"n": 1.50, "list": [], "obj": {}})");
  std::optional<std::string> seen;
  // A number read from the file is a tagged binary value inside the callback, so a change that
  // needs it must go through NumberLiteralText. An ordinary double, as in the check below, gives
  // nullopt.
  ASSERT_TRUE(r.EditFile([&](json::Value& settings) { seen = NumberLiteralText(settings["n"]); }).has_value());
  EXPECT_EQ(seen, "1.50");
  EXPECT_EQ(NumberLiteralText(json::Value(1.5)), std::nullopt);
  // Empty containers stay on one line, since the encoder writes them before it would indent.
  EXPECT_EQ(Sandbox::Read(r.ConfigPath), "{\n  \"list\": [],\n  \"n\": 1.50,\n  \"obj\": {}\n}\n");
}

TEST(EditFileTest, StartsFromNothingForMissingEmptyOrNullFiles) {
  // Each case takes its own way to an empty object: ENOENT leaves the text empty, empty text
  // returns before parsing, and null is recognised after parsing.
  for (std::optional<std::string> content : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("null")}) {
    SCOPED_TRACE(content.value_or("(no file)"));
    Sandbox sandbox;
    // An empty file does not load, so load first and write it afterwards.
    Resolved r = Loaded(sandbox, std::nullopt);
    if (content) Sandbox::Write(r.ConfigPath, *content);
    ASSERT_TRUE(r.SetConversationMode(true).has_value());
    EXPECT_EQ(Sandbox::Read(r.ConfigPath), "{\n  \"conversation_mode\": true\n}\n");
    EXPECT_EQ(base::Stat(r.ConfigPath)->Perm(), 0600u);
    EXPECT_EQ(r.LoadedConversationMode(), true);
  }
}

TEST(EditFileTest, UndecodableFileIsNeverRewritten) {
  // The first and last are refused by json::Parse, the middle two because they parse to something
  // other than an object. LiteralReader would stop after the {} of the last one, so trailing text
  // has to be caught by the parse that runs before it.
  const std::vector<std::string> files = {"{broken", "[1, 2]", "\"text\"", "{} trailing"};
  struct Edit {
    const char* name;
    std::function<base::Status(Resolved&)> run;
  };
  const std::vector<Edit> edits = {
      {"EditFile", [](Resolved& r) { return r.EditFile([](json::Value& s) { s["x"] = 1; }); }},
      {"SetConversationMode", [](Resolved& r) { return r.SetConversationMode(true); }},
      {"SetAnswerStylePath", [](Resolved& r) { return r.SetAnswerStylePath("/s.md"); }},
      {"SetAnswerStyleProject", [](Resolved& r) { return r.SetAnswerStyleProject("app", false); }},
      {"SetAnswerStyle", [](Resolved& r) { return r.SetAnswerStyle(AnswerStyle{}); }},
  };
  for (const std::string& file : files) {
    for (const Edit& edit : edits) {
      SCOPED_TRACE(file + " / " + edit.name);
      Sandbox sandbox;
      Resolved r = Loaded(sandbox, std::nullopt);
      Sandbox::Write(r.ConfigPath, file);
      auto st = edit.run(r);
      ASSERT_FALSE(st.has_value());
      // The "parsing" prefix shows that decoding refused the file, before the change was called;
      // failures from the change onwards say "editing".
      EXPECT_TRUE(base::HasPrefix(st.error().Message(), "parsing " + r.ConfigPath + ": ")) << st.error().Message();
      EXPECT_EQ(Sandbox::Read(r.ConfigPath), file);
      // The setters touch the loaded values only once the file edit has succeeded.
      EXPECT_EQ(r.LoadedConversationMode(), std::nullopt);
      EXPECT_EQ(r.LoadedAnswerStyle(), AnswerStyle{});
    }
  }
}

TEST(EditFileTest, SettingsNestedTooDeepAreRefusedAndLeftAlone) {
  // Rewritten with an indent per level, a file nested thousands deep would
  // grow with the square of its depth: such a file is refused.
  auto nested = [](int depth) {
    // The outer object counts as one level: 99 arrays make 100 levels, which is just allowed, and
    // 100 arrays make 101, which is refused.
    return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + ", \"n\": 1.50}";
  };
  Sandbox sandbox;
  Resolved r = Loaded(sandbox, std::nullopt);
  for (int depth : {99, 100, 5000}) {
    SCOPED_TRACE(depth);
    Sandbox::Write(r.ConfigPath, nested(depth));
    auto st = r.SetConversationMode(true);
    if (depth < 100) {
      EXPECT_TRUE(st.has_value());
      EXPECT_NE(Sandbox::Read(r.ConfigPath).find("\"conversation_mode\": true"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "parsing " + r.ConfigPath + ": the settings nest more than 100 levels deep");
    EXPECT_EQ(Sandbox::Read(r.ConfigPath), nested(depth));
  }
}

TEST(EditFileTest, AFailingChangeLeavesTheFileAlone) {
  Sandbox sandbox;
  const std::string original = R"({"new_sessions": "not an object"})";
  Resolved r = Loaded(sandbox, std::nullopt);
  Sandbox::Write(r.ConfigPath, original);
  auto st = r.EditFile([](json::Value& settings) {
    // Indexing a string by key throws inside the JSON library.
    settings["new_sessions"]["command"] = json::Value::array({"claude"});
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::HasPrefix(st.error().Message(), "editing " + r.ConfigPath + ": ")) << st.error().Message();
  EXPECT_EQ(Sandbox::Read(r.ConfigPath), original);

  // This change does not throw, so the check made after the callback has to notice that the root
  // is no longer an object.
  st = r.EditFile([](json::Value& settings) { settings = json::Value::array(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Sandbox::Read(r.ConfigPath), original);
}

TEST(EditFileTest, AFailedWriteLeavesTheLoadedSettingsAlone) {
  Sandbox sandbox;
  Resolved r = Loaded(sandbox, std::nullopt);
  // Reading under a missing directory also gives ENOENT, which counts as empty settings, so the
  // edit gets as far as the write before it fails.
  r.ConfigPath = sandbox.root() + "/no-such-dir/config.json";
  EXPECT_FALSE(r.SetConversationMode(true).has_value());
  EXPECT_FALSE(r.SetAnswerStylePath("/s.md").has_value());
  EXPECT_EQ(r.LoadedConversationMode(), std::nullopt);
  EXPECT_EQ(r.LoadedAnswerStyle().Path, "");
}

TEST(AnswerStyleEditTest, SettersKeepTheFileAndTheLoadedStyleInStep) {
  Sandbox sandbox;
  Resolved r = Loaded(sandbox, R"({"answer_style": {"enabled": true, "extra": 1}, "other": 1.50})");

  // The path and project setters start from a copy of the existing answer_style object, which is
  // why "enabled" and the unmodelled "extra" stay.
  ASSERT_TRUE(r.SetAnswerStyleProject("app", false).has_value());
  ASSERT_TRUE(r.SetAnswerStylePath("~/style.md").has_value());
  EXPECT_EQ(Sandbox::Read(r.ConfigPath), R"({
  "answer_style": {
    "enabled": true,
    "extra": 1,
    "path": "~/style.md",
    "projects": {
      "app": false
    }
  },
  "other": 1.50
}
)");
  AnswerStyle want;
  want.Enabled = true;
  want.Projects = {{"app", false}};
  want.Path = "~/style.md";
  EXPECT_EQ(r.LoadedAnswerStyle(), want);

  // Removing the last project removes `projects`; removing the path and
  // replacing the whole style empties `answer_style`, which then goes.
  ASSERT_TRUE(r.SetAnswerStyleProject("app", std::nullopt).has_value());
  ASSERT_TRUE(r.SetAnswerStylePath("").has_value());
  EXPECT_EQ(Sandbox::Read(r.ConfigPath),
            "{\n  \"answer_style\": {\n    \"enabled\": true,\n    \"extra\": 1\n  },\n  \"other\": 1.50\n}\n");
  EXPECT_TRUE(r.LoadedAnswerStyle().Projects.empty());

  // Replacing the style starts from a new object, so "extra" goes too, unlike with the two
  // narrower setters.
  ASSERT_TRUE(r.SetAnswerStyle(AnswerStyle{}).has_value());
  EXPECT_EQ(Sandbox::Read(r.ConfigPath), "{\n  \"other\": 1.50\n}\n");
  EXPECT_EQ(r.LoadedAnswerStyle(), AnswerStyle{});

  AnswerStyle adopted;
  // An Enabled that holds false is still set, so it is written; only an absent one is left out.
  adopted.Enabled = false;
  adopted.Projects = {{"b", true}, {"a", false}};
  ASSERT_TRUE(r.SetAnswerStyle(adopted).has_value());
  EXPECT_EQ(Sandbox::Read(r.ConfigPath), R"({
  "answer_style": {
    "enabled": false,
    "projects": {
      "a": false,
      "b": true
    }
  },
  "other": 1.50
}
)");
  EXPECT_EQ(r.LoadedAnswerStyle(), adopted);
  EXPECT_EQ(*ReadAnswerStyle(r.ConfigPath), adopted);
}

TEST(AnswerStyleEditTest, ReplacesAnAnswerStyleThatIsNotAnObject) {
  Sandbox sandbox;
  Resolved r = Loaded(sandbox, std::nullopt);
  // A non-object answer_style is replaced by a fresh object. The top-level "projects" is a
  // different member from the one inside the style and stays 3.
  Sandbox::Write(r.ConfigPath, R"({"answer_style": "loud", "projects": 3})");
  ASSERT_TRUE(r.SetAnswerStyleProject("app", true).has_value());
  EXPECT_EQ(Sandbox::Read(r.ConfigPath),
            "{\n  \"answer_style\": {\n    \"projects\": {\n      \"app\": true\n    }\n  },\n  \"projects\": 3\n}\n");
}

TEST(ReadAnswerStyleTest, Cases) {
  Sandbox sandbox;
  const std::string path = sandbox.root() + "/config.json";
  EXPECT_EQ(*ReadAnswerStyle(path), AnswerStyle{});

  // Only answer_style is decoded here, so a value of the wrong type elsewhere does no harm.
  Sandbox::Write(path, R"({"answer_style": {"path": "/s.md", "enabled": false}, "backlog_max_items": "ignored"})");
  auto style = ReadAnswerStyle(path);
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(style->Path, "/s.md");
  EXPECT_EQ(style->Enabled, false);

  // The first fails to parse; the other two are valid JSON and fail when read into the style.
  for (const std::string bad : {"{oops", R"({"answer_style": {"enabled": "yes"}})", "[]"}) {
    Sandbox::Write(path, bad);
    auto failed = ReadAnswerStyle(path);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_TRUE(base::HasPrefix(failed.error().Message(), "parsing " + path + ": ")) << failed.error().Message();
  }
}

// Edits from several threads are serialised: none of them is lost.
TEST(EditFileTest, ConcurrentEditsAreNotLost) {
  Sandbox sandbox;
  Resolved r = Loaded(sandbox, "{}");
  constexpr int kThreads = 6;
  constexpr int kEdits = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs.
    threads.emplace_back([&r, t] {
      for (int k = 0; k < kEdits; ++k) {
        // Every edit adds its own key, k0_0 to k5_9, so a lost update shows as a missing member.
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(k);
        EXPECT_TRUE(r.EditFile([&](json::Value& s) { s[key] = true; }).has_value());
      }
    });
  }
  // Readers of the loaded style run alongside the style edits.
  threads.emplace_back([&r] {
    for (int k = 0; k < kEdits; ++k) {
      EXPECT_TRUE(r.SetAnswerStyleProject("p" + std::to_string(k), true).has_value());
    }
  });
  threads.emplace_back([&r] {
    for (int k = 0; k < 200; ++k) (void)r.LoadedAnswerStyle();
  });
  for (auto& t : threads) t.join();

  auto parsed = json::Parse(Sandbox::Read(r.ConfigPath));
  ASSERT_TRUE(parsed.has_value());
  // 6 * 10 keys plus answer_style make 61.
  EXPECT_EQ(parsed->size(), static_cast<std::size_t>(kThreads * kEdits + 1));
  EXPECT_EQ((*parsed)["answer_style"]["projects"].size(), static_cast<std::size_t>(kEdits));
  EXPECT_EQ(r.LoadedAnswerStyle().Projects.size(), static_cast<std::size_t>(kEdits));
}

}  // namespace
}  // namespace pellora::config
