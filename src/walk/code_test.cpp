/*
 * Pins the line rules with small tables of inputs and expected results. Most cases sit at a
 * boundary: a control word that looks like a definition, a bracket inside a literal, a line of
 * exactly 400 bytes. blockEnd is given and returns indexes from 0, while outline reports lines
 * from 1.
 */
#include "walk/code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/record.h"

namespace pellora::walk {
namespace {

using ::testing::ElementsAre;

// Extensions match in any case, exact names do not: "x.Go" is go, but "gemfile" has no language.
TEST(LanguageOf, ExtensionThenExactBaseName) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"web/A.TSX", "typescript"}, {"x/y.m", "c"},         {"ui/App.vue", "html"}, {"Gemfile", "ruby"},
      {"gemfile", ""},             {".env", ""},           {"a.b/Makefile", "shell"}, {"lib/x.rake", "ruby"},
      {"notes.txt", ""},           {"dir.go/README", ""},  {"x.Go", "go"},         {"src/main.rs", "rust"},
  };
  for (const Case& c : cases) EXPECT_EQ(languageOf(c.path), c.want) << c.path;
}

// A single semicolon is no comment mark, while two are.
TEST(IsComment, PrefixesBlankLinesAndTheHashExceptions) {
  struct Case {
    std::string line;
    bool comment;
  } cases[] = {
      {"   \t", true},        {"  * inside a block", true}, {"// x", true},     {"# note", true},
      {"#include <x>", false}, {"#{interp}", false},        {"#define X", false}, {"-- sql", true},
      {"<!-- html -->", true}, {"\"\"\"doc", true},         {"'''doc", true},   {";; lisp", true},
      {"; not one", false},   {"x = 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isComment(c.line), c.comment) << c.line;
  // The limit is three bytes after trimming, so two are too few and " abc " just passes.
  EXPECT_FALSE(isCodeLine("ab"));
  EXPECT_TRUE(isCodeLine(" abc "));
  EXPECT_FALSE(isCodeLine("// comment"));
}

// An empty expectation means that no pattern gave a usable name, as for "if (x) {", which has the
// shape of a function but a control word as its name.
TEST(DefinedName, PatternsInOrderControlWordsPassedOver) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"func (s *Server) Handle(w http.ResponseWriter) {", "Handle"},
      {"func Load[T any](x T) error {", "Load"},
      {"type Config struct {", "Config"},
      {"if (x) {", ""},
      {"  constructor(a, b) {", "constructor"},
      {"  def empty?", "empty?"},
      {"async def fetch(url):", "fetch"},
      {"def self.build(x)", "build"},
      {"export default async function* gen(a) {", "gen"},
      {"export const handler = async (req) => {", "handler"},
      {"const MAX_RETRIES = 5;", "MAX_RETRIES"},
      {"  onClick: (e) => {", "onClick"},
      {"class Widget extends Base {", "Widget"},
      {"module Billing", "Billing"},
      {"pub(crate) struct Cache {", "Cache"},
      {"public static List<String> names(int n) {", "names"},
      {"  private final int x = f(y);", ""},
      {"override suspend fun String.shout(): String {", "shout"},
      {"deploy_all() {", "deploy_all"},
      {"while (running) {", ""},
      {"return (x) {", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(definedName(c.line), c.want) << c.line;

  // 400 bytes is still read; 401 is not.
  std::string at400 = "function f() {";
  // Padding with spaces changes the length alone, so the limit is the only reason for the empty
  // result at 401.
  at400 += std::string(400 - at400.size(), ' ');
  ASSERT_EQ(at400.size(), 400u);
  EXPECT_EQ(definedName(at400), "f");
  EXPECT_EQ(definedName(at400 + " "), "");
}

TEST(BlockEnd, IndentationLanguages) {
  const std::vector<std::string> py = {"def f():", "    a = 1", "    return a", "", "", "x = 2"};
  EXPECT_EQ(blockEnd(py, 0, "python", 200), 2u);
  // The "end" at index 2 is indented by 6, deeper than the opening 2, so it counts as body. The
  // one at index 4 is back at 2 and closes the block.
  const std::vector<std::string> rb = {"  def go", "    run", "      end", "    more", "  end", "  def next"};
  EXPECT_EQ(blockEnd(rb, 0, "ruby", 200), 4u);
  // The blank line is skipped and "x = 1" is not deeper, so the block is its first line alone.
  const std::vector<std::string> lone = {"def f():", "", "x = 1"};
  EXPECT_EQ(blockEnd(lone, 0, "python", 200), 0u);
  const std::vector<std::string> open = {"def f():", "  a", "  b", "  c"};
  EXPECT_EQ(blockEnd(open, 0, "python", 2), 1u);  // at most max lines
  EXPECT_EQ(blockEnd(open, 0, "python", 200), 3u);
  // One tab equals the four spaces before "end", so that line is not deeper and closes the block.
  const std::vector<std::string> tabs = {"\tdef f", "\t\tx", "    end"};  // the tab counts 4
  EXPECT_EQ(blockEnd(tabs, 0, "ruby", 200), 2u);
}

TEST(BlockEnd, BracketsOutsideLiteralsAndLineComments) {
  // The closing braces at indexes 2 and 3 sit in literals or behind "//", so the depth stays at 1
  // until index 4.
  const std::vector<std::string> c = {"class Widget", "{", "  puts(\"}\");", "  x = '}'; // }", "}", "int g;"};
  EXPECT_EQ(blockEnd(c, 0, "c", 200), 4u);
  // The brace at index 3 comes too late: after three lines without a bracket the answer is the
  // start.
  const std::vector<std::string> decl = {"extern int x;", "int y;", "int z;", "void f() {", "}"};
  EXPECT_EQ(blockEnd(decl, 0, "c", 200), 0u);
  const std::vector<std::string> never = {"f() {", "a", "b", "c"};
  EXPECT_EQ(blockEnd(never, 0, "go", 3), 2u);
  EXPECT_EQ(blockEnd(never, 0, "go", 200), 3u);
  // The braces in the first two lines are quoted, one behind an escaped quote. The first real
  // bracket is on the third line, the last one where it can still count.
  const std::vector<std::string> escaped = {"s := \"\\\"{\"", "t := `{`", "u := f({", "})"};
  EXPECT_EQ(blockEnd(escaped, 0, "", 200), 3u);
}

TEST(Outline, EveryDefinitionWithItsBlock) {
  // The function literal inside A defines no name by these rules, and T opens and closes on one
  // line, so its Line and End are equal.
  const std::vector<std::string> lines = {"package x", "", "func A() {", "  b := func() {}", "}", "type T struct{}"};
  EXPECT_THAT(outline("x.go", lines),
              ElementsAre(Def{"A", "x.go", 3, 5}, Def{"T", "x.go", 6, 6}));
  EXPECT_EQ(json::Encode(Def{"A", "x.go", 3, 5}).value(), R"({"name":"A","path":"x.go","line":3,"end":5})");
}

TEST(Identifiers, CodeLinesOnlyStringsBlankedKeywordsAndShortNamesOut) {
  const std::string code =
      "// parseConfig in a comment\n"
      "const cfg = loadConfig(\"hiddenName\", run);\n"
      "if (cfg.retries) { return loadConfig(other) }\n";
  // cfg and run are under four letters, hiddenName is inside a string, const and return are
  // keywords, and the second loadConfig is a repeat.
  EXPECT_THAT(identifiers(code), ElementsAre("loadConfig", "retries", "other"));
}

TEST(StripStrings, KeepsQuotesBlanksContents) {
  // The escaped quote does not end the literal: its four bytes, backslash included, become four
  // spaces.
  EXPECT_EQ(stripStrings(R"(f("a\"b", 'c') + `d`)"), R"(f("    ", ' ') + ` `)");
  // The literal is never closed and ends in a backslash, so five bytes are blanked and nothing
  // past the end is touched.
  EXPECT_EQ(stripStrings("x = \"tail\\"), "x = \"     ");
  EXPECT_EQ(stripStrings("plain"), "plain");
}

}  // namespace
}  // namespace pellora::walk
