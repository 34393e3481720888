/*
 * Tests the directory check and the capability rules against the embedded example plugin and small
 * hand-made capability sets. The CheckDir tests write that example into a throw-away directory,
 * damage the copy where a failure is wanted, and compare the problems one by one, in order. The
 * edits replace exact pieces of the example's text, so rewording the example can break them. The
 * capability tests need no files and work on strings.
 */
#include "plugin/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <string>
#include <vector>

#include "json/marshal.h"
#include "plugin/plugin_testing.h"

namespace pellora::plugin {
namespace {

using testing::Edit;
using testing::TempRoot;
using testing::WriteExample;
using testing::WriteFile;

TEST(ManifestTest, TheWorkedExamplePassesWithItsCapabilities) {
  TempRoot root;
  WriteExample(root.path());
  Checked c = CheckDir(root.path());
  ASSERT_TRUE(c) << ::testing::PrintToString(c.error());
  EXPECT_EQ(c->manifest.id, "recent-commits");
  EXPECT_EQ(c->manifest.capabilities.Summary(), "data: git.log; reads: ~/Code; no network");
  // These two are pinned values, not computed ones: they fail when the encoding behind stored
  // approvals changes. The second is the hash of the text {}, since empty lists are left out.
  EXPECT_EQ(CapabilityHash(c->manifest.capabilities), "98bf8a2ef6603a68");
  EXPECT_EQ(CapabilityHash(Capabilities{}), "44136fa355b3678a");
  auto preview = c->Preview();
  ASSERT_TRUE(preview) << preview.error().Message();
  // Numbers of the sample data bind as their text: the count 3 stays 3.
  EXPECT_EQ(json::Marshal((*preview)["summary"]).value(), "\"The last 3 commits in pellora.\"");
  EXPECT_EQ((*preview)["root"]["children"][1]["items"][2]["id"], "c2");
  EXPECT_EQ(c->manifest.params.at("limit").default_value, 6);
}

// Each case edits the worked example and lists the problems it must give.
TEST(ManifestTest, CheckDirProblems) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> edit;
    std::vector<std::string> want;  // the problems; one ending in "..." is a prefix
  };
  const std::vector<Case> cases = {
      {"no manifest", [](const std::string& d) { std::filesystem::remove(d + "/manifest.json"); },
       {"manifest.json: open " }},
      {"not JSON", [](const std::string& d) { WriteFile(d + "/manifest.json", "{nope"); },
       {"manifest.json: not JSON: "}},
      {"an unknown key, and a template that is not there",
       [](const std::string& d) {
         // The template is renamed to a missing file as well, yet one problem is wanted: the check
         // stops at the schema, before it looks for the template.
         Edit(d + "/manifest.json", "\"scene\": \"scene.json\",", "\"scene\": \"gone.json\", \"extra\": 1,");
       },
       {"manifest.json /: unknown property \"extra\" (allowed here: capabilities, description, id, manifest, "
        "name, params, run, sample, scene, shows, version)"}},
      {"python, not python3",
       [](const std::string& d) { Edit(d + "/manifest.json", "[\"python3\", \"main.py\"]", "[\"python\", \"main.py\"]"); },
       {"manifest.json /run/command/0: must be \"python3\" in v0"}},
      {"a missing helper.py, and -u not checked",
       [](const std::string& d) {
         // Of the items after python3, main.py exists, helper.py does not, and -u has no .py
         // ending, so one problem remains.
         Edit(d + "/manifest.json", "[\"python3\", \"main.py\"]", "[\"python3\", \"-u\", \"main.py\", \"helper.py\"]");
       },
       {"manifest.json /run/command: helper.py is not in the plugin"}},
      {"a missing template after the command's problems",
       [](const std::string& d) {
         // The wrong interpreter does not stop the check, so its problem comes first and the
         // missing template's second.
         Edit(d + "/manifest.json", "[\"python3\", \"main.py\"]", "[\"python\", \"main.py\"]");
         std::filesystem::remove(d + "/scene.json");
       },
       {"manifest.json /run/command/0: must be \"python3\" in v0",
        "manifest.json /scene: scene.json: open "}},
      {"a template that is not JSON", [](const std::string& d) { WriteFile(d + "/scene.json", "[1,"); },
       {"scene.json: not JSON: "}},
      {"sample data that does not bind",
       [](const std::string& d) { Edit(d + "/scene.json", "{{footer}}", "{{nothing.here}}"); },
       {"scene.json bound to sample.data: "}},
      {"sample data that binds into an invalid scene",
       [](const std::string& d) { Edit(d + "/scene.json", "\"spacing\": 14", "\"spacing\": 140"); },
       {"scene.json bound to sample.data /root/spacing: 140 is above the maximum 80"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    TempRoot root;
    WriteExample(root.path());
    c.edit(root.path());
    Checked got = CheckDir(root.path());
    ASSERT_FALSE(got) << c.name;
    // The sizes must agree before the loop below indexes both lists by i.
    ASSERT_EQ(got.error().size(), c.want.size()) << c.name << ": " << ::testing::PrintToString(got.error());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const std::string& want = c.want[i];
      // What follows these endings is the text of the parser, the binding or the system, so only
      // the part before it is compared.
      const bool prefix = want.ends_with(": ") || want.ends_with("open ");
      if (prefix) EXPECT_TRUE(got.error()[i].starts_with(want)) << c.name << ": " << got.error()[i];
      else EXPECT_EQ(got.error()[i], want) << c.name;
    }
  }
}

TEST(ManifestTest, AMissingSampleFailsTheSchemaAlone) {
  TempRoot root;
  WriteExample(root.path());
  std::string text = testing::ReadFile(root.path() + "/manifest.json");
  // Cuts the manifest just before the sample key and closes the object again, which works because
  // sample is the last member. The result is still valid JSON, so it reaches the schema.
  text = text.substr(0, text.find(",\n  \"sample\"")) + "\n}\n";
  WriteFile(root.path() + "/manifest.json", text);
  std::filesystem::remove(root.path() + "/scene.json");
  Checked got = CheckDir(root.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::vector<std::string>{"manifest.json /: missing required property \"sample\""});
}

TEST(CapabilitiesTest, SummaryAllowsAndReadRoots) {
  Capabilities caps{.apis = {"git.log", "github.prs"}, .read = {}, .network = {"api.example.com:8443"}};
  EXPECT_EQ(caps.Summary(), "data: git.log, github.prs; network: api.example.com:8443");
  EXPECT_EQ(Capabilities{}.Summary(), "no network");
  EXPECT_TRUE(caps.Allows("github.prs"));
  EXPECT_FALSE(caps.Allows("github"));

  ::setenv("HOME", "/home/u", 1);
  // HOME was set to /home/u above, since ~ is resolved when ReadRoots is called. The entries cover
  // a bare ~, a ~ without a slash, a trailing slash and dot segments.
  Capabilities reads{.apis = {}, .read = {"~", "~Code", "/srv/data/", "/a/./b/../c"}, .network = {}};
  EXPECT_EQ(reads.ReadRoots(), (std::vector<std::string>{"/home/u", "/home/u/Code", "/srv/data", "/a/c"}));
  Capabilities srv{.apis = {}, .read = {"/srv/data/"}, .network = {}};
  struct Case {
    std::string path;
    bool readable;
  };
  // /srv is the parent of the root and stays outside; /srv/database shares the root's letters but
  // not its directory.
  for (const auto& c : std::vector<Case>{{"/srv/data", true},
                                         {"/srv/data/x", true},
                                         {"/srv/data/../secret", false},
                                         {"/srv/database", false},
                                         {"/srv", false}})
    EXPECT_EQ(srv.CanRead(c.path), c.readable) << c.path;
  EXPECT_TRUE((Capabilities{.apis = {}, .read = {"/"}, .network = {}}).CanRead("/etc/passwd"));
}

}  // namespace
}  // namespace pellora::plugin
