// Binding data into scene templates: placeholders keep their JSON type when
// alone, become text inside text, repeats make one item per element, and
// every failure names its place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/marshal.h"
#include "json/parse.h"
#include "scene/bind.h"

namespace pellora::scene {
namespace {

using testing::HasSubstr;

// A text that does not parse marks the test as failed but does not stop it; a null value stands in
// so that the caller still has something to bind. Numbers keep their written form, which the rows
// that expect 1.50 need.
json::Value bindParsed(std::string_view text) {
  auto v = json::ParseKeepingNumbers(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// A value that cannot be marshalled reads as "?", which no test expects, so the comparison fails
// and shows it.
std::string bindJSON(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// The bound template's compact JSON, or "error: " and the message.
std::string bound(std::string_view tmpl, std::string_view data) {
  // Both parsed arguments are temporaries that end with this statement, so the result has to own
  // everything it holds, as a fresh copy does.
  auto out = Expand(bindParsed(tmpl), bindParsed(data));
  if (!out) return "error: " + out.error().Message();
  return bindJSON(*out);
}

// The values are picked to show differences: 1.50 would lose its zero if it were read as a double
// and printed again, and "meta" lists z before a so that kept order and sorted order look
// different. The failure messages list the top-level names, so adding one here changes the
// "bound:" lists expected below.
const char* kData = R"({"project":"pellora","count":3,"price":1.50,"ok":true,"none":null,
  "commits":[{"subject":"Fix","author":"ann","day":"Mon"},{"subject":"Add","author":"bo","day":"Tue"},
             {"subject":"Drop","author":"cy","day":"Wed"}],
  "meta":{"z":1,"a":"<b>&"},"grid":[[1,2],[3,4]]})";

// The pairs of rows matter most. "{{meta}}" alone stays an object with z first, while "m={{meta}}"
// holds its JSON as text, sorted and escaped once more. Two adjacent placeholders are already
// text, so 3 and 3 give the string "33" and not a number. Braces that hold no valid path stay as
// written, member names are not bound, and an object whose "repeat" is the number 3 is an ordinary
// object.
TEST(ExpandTest, PlaceholdersKeepTheirTypeAloneAndBecomeTextInsideText) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {R"("{{count}}")", "3"},
      {R"(" {{ count }}\n")", "3"},
      {R"("The last {{count}} commits in {{project}}.")", R"("The last 3 commits in pellora.")"},
      {R"("{{count}}{{count}}")", R"("33")"},
      {R"("{{price}}")", "1.50"},
      {R"("costs {{price}}")", R"("costs 1.50")"},
      {R"("{{ok}}")", "true"},
      {R"("is {{ok}}")", R"("is true")"},
      {R"("{{none}}")", "null"},
      {R"("[{{none}}]")", R"("[]")"},
      {R"("{{meta}}")", R"({"z":1,"a":"\u003cb\u003e\u0026"})"},
      {R"("m={{meta}}")", R"("m={\"a\":\"\\u003cb\\u003e\\u0026\",\"z\":1}")"},
      {R"("{{commits.1.author}}")", R"("bo")"},
      {R"("{{commits.+1.author}}")", R"("{{commits.+1.author}}")"},  // "+" is outside a placeholder's path
      {R"([{"repeat":"grid.+01","template":"{{it}}"}])", R"([3,4])"},  // a repeat's path is not
      {R"("{{{project}}}")", R"("{pellora}")"},
      {R"("{{not-a-path}} {{}}")", R"("{{not-a-path}} {{}}")"},
      {R"({"{{project}}":"x"})", R"({"{{project}}":"x"})"},
      {R"({"repeat":3,"n":"{{count}}"})", R"({"repeat":3,"n":3})"},
  };
  for (const Case& c : cases) EXPECT_EQ(bound(c.tmpl, kData), c.want) << c.tmpl;
}

// Covers how scopes stack. In the rows and cells case the inner "@index" starts again at 0 for
// each row while "r" stays visible, so row b with cells [3] gives "b0=3".
TEST(ExpandTest, RepeatsMakeOneItemPerElementWithIndexAndNestedScopes) {
  // The same index appears twice on purpose: inside text it makes the string "c0", alone it stays
  // the number 0.
  EXPECT_EQ(bound(R"({"items":[{"repeat":"commits","as":"c","template":{"id":"c{{@index}}","title":"{{c.subject}}",
                    "rank":"{{@index}}"}}]})",
                  kData),
            R"({"items":[{"id":"c0","title":"Fix","rank":0},{"id":"c1","title":"Add","rank":1},)"
            R"({"id":"c2","title":"Drop","rank":2}]})");
  // No `as`: "it"; braces around the path; an empty array removes the entry.
  EXPECT_EQ(bound(R"(["a",{"repeat":" {{ commits }} ","template":"{{it.day}}"},"z"])", kData),
            R"(["a","Mon","Tue","Wed","z"])");
  EXPECT_EQ(bound(R"([{"repeat":"xs","template":1}])", R"({"xs":[]})"), "[]");
  // Inner scopes see the outer names; "@index" is the innermost position.
  EXPECT_EQ(bound(R"([{"repeat":"rows","as":"r","template":[{"repeat":"r.cells","as":"c",
                    "template":"{{r.name}}{{@index}}={{c}}"}]}])",
                  R"({"rows":[{"name":"a","cells":[1,2]},{"name":"b","cells":[3]}]})"),
            R"([["a0=1","a1=2"],["b0=3"]])");
  // The template and the data are left as they were.
  json::Value tmpl = bindParsed(R"({"t":"{{project}}"})"), data = bindParsed(kData);
  // Taken before binding, so that a change made to either argument in place shows up as a
  // difference afterwards.
  const std::string before = bindJSON(tmpl) + bindJSON(data);
  ASSERT_TRUE(Expand(tmpl, data));
  EXPECT_EQ(bindJSON(tmpl) + bindJSON(data), before);
}

// Places combine array indexes with repeat positions: "/0[0]" is entry 0 of the template array, at
// item 0 of its repeat. In the "c.mood" row the first commit already fails, so the place ends in
// [0], and with two unbound names in one string only the first is reported.
TEST(ExpandTest, FailuresNameThePlaceAndWhatCouldNotBeFollowed) {
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {R"({"id":"{{@index}}"})",
       R"(/id: {{@index}}: nothing called "@index" is bound here (bound: commits, count, grid, meta, none, ok, price, project))"},
      {R"({"repeat":"commits","template":1})", "/: a repeat can only be an element of an array"},
      {R"({"a":{"repeat":"commits","template":1}})", "/a: a repeat can only be an element of an array"},
      {R"([{"repeat":"commits","template":{"repeat":"x","template":1}}])",
       "/0[0]: a repeat can only be an element of an array"},
      {R"([{"repeat":"commits"}])", R"(/0: repeat over "commits" has no template)"},
      {R"([{"repeat":"project","template":1}])", R"(/0: repeat: "project" is a string, not an array)"},
      {R"([{"repeat":"lost","template":1}])",
       R"(/0: repeat: {{lost}}: nothing called "lost" is bound here (bound: commits, count, grid, meta, none, ok, price, project))"},
      {R"({"root":{"children":[1,{"items":[{"repeat":"commits","as":"c","template":{"title":"{{c.subject}}",
          "detail":"{{c.mood}}"}}]}]}})",
       R"(/root/children/1/items/0[0]/detail: {{c.mood}}: c has no field "mood")"},
      {R"("{{commits.3}}")", R"(/: {{commits.3}}: commits is an array of 3; "3" is not an index into it)"},
      {R"([{"repeat":"grid.-1","template":1}])",
       R"(/0: repeat: {{grid.-1}}: grid is an array of 2; "-1" is not an index into it)"},
      {R"("{{commits.one}}")", R"(/: {{commits.one}}: commits is an array of 3; "one" is not an index into it)"},
      {R"("{{count.x}}")", R"(/: {{count.x}}: count is a number and has no fields)"},
      {R"("{{none.x.y}}")", R"(/: {{none.x.y}}: none is null and has no fields)"},
      {R"("{{a}} and {{b}}")",
       R"(/: {{a}}: nothing called "a" is bound here (bound: commits, count, grid, meta, none, ok, price, project))"},
  };
  for (const Case& c : cases) EXPECT_EQ(bound(c.tmpl, kData), std::string("error: ") + c.want) << c.tmpl;
  // Null data binds no names, so the list after "bound:" is empty.
  EXPECT_EQ(bound(R"("{{x}}")", "null"), R"(error: /: {{x}}: nothing called "x" is bound here (bound: ))");
  // Only the end is compared, because each level of nesting adds another "/0" to the front of the
  // place.
  EXPECT_THAT(bound(std::string(300, '[') + std::string(300, ']'), kData),
              testing::EndsWith("/0: the template nests deeper than 256 levels"));
}

// The innermost repeat makes 200 strings of about 1 KiB, so roughly 40 runs of it fill the 8 MiB.
// The outermost repeat is then still at its first item, which is why the pattern fixes [0] there
// and leaves the inner positions open.
TEST(ExpandTest, NestedRepeatsPastTheBudgetFailWithTheirPlace) {
  // 200 rows of 1 KiB: four repeats nested over them would make 1.6e9
  // copies; binding stops once the result passes the budget.
  json::Value data = json::Value::object();
  data["rows"] = json::Value::array();
  for (int i = 0; i < 200; ++i) data["rows"].push_back(std::string(1024, 'x'));
  const json::Value tmpl = bindParsed(R"({"root":{"items":[{"repeat":"rows","as":"a","template":[{"repeat":"rows",
      "as":"b","template":[{"repeat":"rows","as":"c","template":[{"repeat":"rows","template":"{{it}}"}]}]}]}]}})");
  auto out = Expand(tmpl, data);
  // Stops the test here on success, since there would be no error to read below.
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), testing::MatchesRegex(R"(/root/items/0\[0\]/0\[[0-9]+\]/0\[[0-9]+\]/0\[[0-9]+\]: the bound scene grows past 8 MiB here; repeats multiply too much)"));
  // One lone placeholder may still bind a large value once.
  data["big"] = std::string(3 << 20, 'y');
  EXPECT_TRUE(Expand(bindParsed(R"({"t":"{{big}}"})"), data));
  // Two copies come to 6 MiB and fit; the third would make 9 MiB, so the place is index 2.
  EXPECT_THAT(Expand(bindParsed(R"(["{{big}}","{{big}}","{{big}}"])"), data).error().Message(),
              HasSubstr("/2: the bound scene grows past"));
}

}  // namespace
}  // namespace pellora::scene
