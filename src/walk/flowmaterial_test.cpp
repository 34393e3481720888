/*
 * Runs the flow walkthrough end to end: a small repository is written to a temporary directory, a
 * Gatherer searches it with git, and a scripted model stands in for the one that picks pieces.
 * Each gathering test passes its repository, question and budget through gatherFlowOf, then
 * compares the returned Material, the spoken steps and, where it matters, the exact prompt the
 * model received. Candidates are numbered c1, c2 and so on in ranking order, so the expected ids
 * depend on file names and scores. The term and limit rules are also checked directly, without a
 * repository.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "base/format.h"
#include "walk/gather.h"
#include "walk/source.h"
#include "walk/walk_testing.h"

namespace pellora::walk {
namespace {

using testing::RecordingRunner;
using testing::WalkTempDir;
using testing::makeWalkRepo;

// A model that answers each call by its name and remembers what it was asked.
class FlowPickModel : public catchup::Model {
 public:
  struct Call {
    std::string system, input, name;
  };
  // Must be set before Complete runs, because calling an empty std::function throws.
  std::function<base::Result<std::string>(const std::string& name)> answer;

  base::Result<std::string> Complete(const base::Context&, const std::string& system, const std::string& input,
                                     const std::string& call) override {
    {
      // The lock covers only the recording, so answer runs outside it and may itself use Calls()
      // without deadlocking on this non-recursive mutex.
      std::lock_guard lock(mu_);
      calls_.push_back({system, input, call});
    }
    return answer(call);
  }
  // Hands out a copy made under the lock, so a test can read it while further calls are being
  // recorded.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Answers only the call named "walkthrough pick"; another call name gets an error, so an extra
// model request cannot pass for a pick. The reply is captured by value because the lambda outlives
// the argument.
std::shared_ptr<FlowPickModel> pickReplying(std::string reply) {
  auto m = std::make_shared<FlowPickModel>();
  m->answer = [reply](const std::string& name) -> base::Result<std::string> {
    if (name == "walkthrough pick") return reply;
    return base::Fail(base::Error("unexpected call " + name));
  };
  return m;
}

// Twenty billing files, each one function of three lines holding the word,
// with a README and a vendored copy that mention it too.
std::vector<std::pair<std::string, std::string>> billingFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i <= 20; ++i) {
    files.emplace_back(base::Sprintf("billing/f%02d.go", i),
                       base::Sprintf("package pay\n\nfunc Charge%d() {\n\tbilling.Run(%d)\n}\n", i, i));
  }
  files.emplace_back("README.md", "billing is done here\n");
  files.emplace_back("vendor/x/billing.go", "package x\n// billing\n");
  return files;
}

// Steps are appended and never cleared here, so a caller that reuses the vector for a second run
// has to empty it first.
Material gatherFlowOf(const Gatherer& g, const std::string& dir, const std::string& question, Budget budget,
                    std::vector<std::string>* steps) {
  return g.Gather(base::Context::Background(),
                  Subject{.Kind = "flow", .Project = "widgets", .Dir = dir, .Question = question, .Name = question},
                  budget, [&](const std::string& s) { steps->push_back(s); });
}

// Keeps the order of the units, which is how the tests see whether the pick or the ranking
// decided.
std::vector<std::string> flowUnitPaths(const Material& m) {
  std::vector<std::string> out;
  for (const auto& u : m.Units) out.push_back(u->Path);
  return out;
}

TEST(WalkGatherFlow, ThePickChoosesKnownPiecesInItsOrder) {
  WalkTempDir tmp;
  makeWalkRepo(tmp.Path(), billingFiles());
  Gatherer g;
  g.Run = catchup::ExecRunner;
  // One reply holds several irregularities at once: prose and a fence around the JSON, an id with
  // spaces, a repeated id, an id not on the list and a reason of 100 letters. What must survive is
  // c3, then c1.
  auto model = pickReplying(
      "Here you go:\n```json\n{\"pick\":[{\"id\":\" c3 \",\"why\":\"where the charge starts\"},{\"id\":\"c3\",\"why\":\"again\"},"
      "{\"id\":\"c99\",\"why\":\"unknown\"},{\"id\":\"c1\",\"why\":\"" +
      std::string(100, 'w') + "\"}]}\n```");
  g.Model = model;
  std::vector<std::string> steps;
  Material m = gatherFlowOf(g, tmp.Path(), "billing", Budget{}, &steps);

  // Twenty code files hold the word, but both the count and the candidate list stop at 18.
  EXPECT_EQ(steps, (std::vector<std::string>{"Searching the code for billing", "Found 18 files that mention it",
                                             "Choosing the pieces that tell the story"}));
  EXPECT_EQ(flowUnitPaths(m), (std::vector<std::string>{"billing/f03.go", "billing/f01.go"}));
  // A reason is cut to 80 characters plus an ellipsis, so the 100 letters shrink; the repeated c3
  // keeps its first reason.
  EXPECT_EQ(m.Picked, "c3 (where the charge starts); c1 (" + std::string(80, 'w') + "\u2026)");
  EXPECT_EQ(m.Title, "billing");
  EXPECT_EQ(m.Stats, "2 pieces in 2 files, from 18 files that mention it");
  // Two functions of three lines each.
  EXPECT_EQ(m.Lines, 6);
  ASSERT_EQ(m.Snippets.size(), 2u);
  EXPECT_EQ(m.Snippets[0]->Def, "Charge3");
  EXPECT_EQ(m.Snippets[0]->Unit, "u1");
  EXPECT_EQ(m.Snippets[0]->Rows.front(), (Row{' ', 3, 3, "func Charge3() {"}));
  EXPECT_EQ(m.Units[0]->Defs, (std::vector<std::string>{"Charge3"}));
  EXPECT_EQ(m.Units[0]->Role, "source");
  EXPECT_EQ(m.Units[0]->Lang, "go");
  EXPECT_TRUE(m.Facts.empty());

  const auto calls = model->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "walkthrough pick");
  // The whole prompt is compared, so a change of wording has to be made here too. The 9 in it
  // equals flowPieceLimit for a default budget.
  EXPECT_EQ(calls[0].system,
            "You help plan a spoken walkthrough of how a feature works in a codebase. You are given the question and "
            "candidate pieces of code found by searching, each with an id in square brackets.\n\n"
            "Choose up to 9 pieces that together explain the flow, in the order the flow runs: where it starts (a "
            "route, a form, a command, an entry point), the core logic, and where it ends up (storage, a response, a "
            "side effect). Prefer the pieces that do the work over ones that merely mention the words. Leave out "
            "tests unless nothing else shows the behaviour. Use only ids from the list.\n\n"
            "Output one JSON object and nothing else, no fence:\n{\"pick\":[{\"id\":\"c3\",\"why\":\"at most 10 words\"}]}");
  std::string want =
      "Project: widgets\nThe question: billing\n\nCandidate pieces of code, found by searching for billing:\n";
  for (int i = 1; i <= 18; ++i) {
    want += base::Sprintf("[c%d] billing/f%02d.go lines 3-5, in Charge%d. Matching lines: billing.Run(%d)\n", i, i, i, i);
  }
  EXPECT_EQ(calls[0].input, want);
}

TEST(WalkGatherFlow, TheRankingDecidesWithoutAUsablePick) {
  WalkTempDir tmp;
  makeWalkRepo(tmp.Path(), billingFiles());
  // A budget of 60 allows four pieces. The first three cases have no usable pick, so the top four
  // of the ranking are taken and Picked stays empty; in the last, five valid ids are cut to the
  // first four, in Picked as well.
  struct Case {
    const char* name;
    std::shared_ptr<FlowPickModel> model;  // null: no model
    Budget budget;
    std::vector<std::string> paths;
    std::string picked;
  } cases[] = {
      {"no model, smallest budget", nullptr, Budget{60}, {"billing/f01.go", "billing/f02.go", "billing/f03.go", "billing/f04.go"}, ""},
      {"not JSON", pickReplying("I would start with c2."), Budget{60},
       {"billing/f01.go", "billing/f02.go", "billing/f03.go", "billing/f04.go"}, ""},
      {"only unknown ids", pickReplying(R"({"pick":[{"id":"c41","why":"x"},{"id":"u1","why":"y"}]})"), Budget{60},
       {"billing/f01.go", "billing/f02.go", "billing/f03.go", "billing/f04.go"}, ""},
      {"more than the limit", pickReplying(R"({"pick":[{"id":"c5","why":"a"},{"id":"c6","why":"b"},{"id":"c7","why":"c"},{"id":"c8","why":"d"},{"id":"c9","why":"e"}]})"),
       Budget{60}, {"billing/f05.go", "billing/f06.go", "billing/f07.go", "billing/f08.go"}, "c5 (a); c6 (b); c7 (c); c8 (d)"},
  };
  for (const Case& c : cases) {
    Gatherer g;
    g.Run = catchup::ExecRunner;
    g.Model = c.model;
    std::vector<std::string> steps;
    Material m = gatherFlowOf(g, tmp.Path(), "billing", c.budget, &steps);
    EXPECT_EQ(flowUnitPaths(m), c.paths) << c.name;
    EXPECT_EQ(m.Picked, c.picked) << c.name;
    EXPECT_EQ(steps.size(), c.model ? 3u : 2u) << c.name << ": the choosing step only with a model";
  }

  // A failing call is logged once, and the ranking decides.
  std::vector<std::string> logged;
  // The default budget allows nine pieces, so a failed call still yields nine units from the
  // ranking. The quotes in the question show that the log line escapes them.
  Gatherer g;
  g.Run = catchup::ExecRunner;
  g.Logf = base::LogFunc([&](std::string_view line) { logged.emplace_back(line); });
  auto failing = std::make_shared<FlowPickModel>();
  failing->answer = [](const std::string&) -> base::Result<std::string> { return base::Fail(base::Error("timed out")); };
  g.Model = failing;
  std::vector<std::string> steps;
  Material m = gatherFlowOf(g, tmp.Path(), "billing \"now\"", Budget{}, &steps);
  EXPECT_EQ(m.Units.size(), 9u);
  EXPECT_EQ(logged, (std::vector<std::string>{"walk: choosing the pieces of \"billing \\\"now\\\"\" failed: timed out"}));
}

TEST(WalkGatherFlow, NothingToSearchForOrNothingFound) {
  WalkTempDir tmp;
  makeWalkRepo(tmp.Path(), billingFiles());
  // Records the commands, so the test can show that a question without search terms starts none at
  // all.
  RecordingRunner runs;
  Gatherer g;
  g.Run = runs.Runner();
  auto model = pickReplying("{}");
  g.Model = model;
  std::vector<std::string> steps;
  // Every word here is dropped as a search term. The searching step is still heard, because Gather
  // announces it before the flow routine looks at the question.
  Material m = gatherFlowOf(g, tmp.Path(), "how does it work", Budget{}, &steps);
  EXPECT_EQ(m.Missing, (std::vector<std::string>{"anything to search for"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"Searching the code for how does it work"}));
  EXPECT_EQ(runs.Runs().size(), 0u);

  // Only documentation and vendored code mention it.
  steps.clear();
  m = gatherFlowOf(g, tmp.Path(), "done", Budget{}, &steps);
  EXPECT_EQ(m.Missing, (std::vector<std::string>{"any code that mentions done"}));
  EXPECT_EQ(steps, (std::vector<std::string>{"Searching the code for done", "Found 0 files that mention it"}));
  // Covers both runs: with no candidates there is nothing to choose from, so the model is not
  // asked.
  EXPECT_TRUE(model->Calls().empty());
  EXPECT_EQ(runs.Count("git grep -n -I -E --no-color -i -e done"), 1);
}

TEST(WalkFlowTerms, SynonymsSpellingsAndIdentifierForms) {
  struct Case {
    const char* question;
    std::vector<std::string> terms;
  } cases[] = {
      // signIn and logIn are signin and login in lower case: already there.
      {"signin", {"signin", "sign_in", "login", "log_in", "auth", "session"}},
      {"sign-in", {"signin", "sign_in", "login", "log_in", "auth", "session", "sign-in"}},
      {"sign-up flow", {"signup", "sign_up", "register", "registration", "sign-up", "flow", "sign-upFlow",
                        "sign-up_flow"}},
      {"-cache-", {"cache", "_cache_"}},
      {"Payments email", {"payment", "checkout", "stripe", "charge", "billing", "payments", "email", "mail", "send",
                          "paymentsEmail", "payments_email"}},
      {"ab cd", {}},
  };
  // Order matters in this comparison: synonyms and spellings come before the joined forms, as with
  // "Payments email", which ends in paymentsEmail and payments_email. Words of two letters give no
  // terms, so "ab cd" yields an empty list.
  for (const Case& c : cases) EXPECT_EQ(flowTerms(c.question, "widgets"), c.terms) << c.question;
  EXPECT_EQ(flowPieceLimit(Budget{}), 9);
  EXPECT_EQ(flowPieceLimit(Budget{60}), 4);
  // A value between the two ends, showing that the limit grows with the budget instead of jumping
  // from 4 to 9.
  EXPECT_EQ(flowPieceLimit(Budget{130}), 7);
  EXPECT_EQ(flowPieceLimit(Budget{300}), 9);
}

// One file per rule of the scores and the windows.
TEST(WalkGatherFlow, ScoresAndWindows) {
  std::string longFunc = "package x\n\nfunc Long() {\n";
  for (int i = 4; i < 300; ++i) longFunc += i == 150 ? "\tledger.Post()\n" : "\tn++\n";
  longFunc += "}\n";
  std::string mid = "package x\n\nfunc Mid() {\n";
  for (int i = 4; i < 113; ++i) mid += i == 5 ? "\tledger.Open()\n" : "\tn++\n";
  mid += "}\n";
  WalkTempDir tmp;
  makeWalkRepo(tmp.Path(), {
                               {"ledger/post.go", "package ledger\n// ledger\n"},
                               {"other/post.go", "package other\n// ledger\n"},
                               {"other/post_test.go", "package other\n// ledger\n"},
                               {"x/long.go", longFunc},
                               {"x/mid.go", mid},
                               {"x/four.go", "package x\n\nfunc Four() {\n\tledger.A()\n\tledger.B()\n\tledger.C()\n\tledger.D()\n}\n"},
                           });
  Gatherer g;
  g.Run = catchup::ExecRunner;
  auto model = pickReplying(R"({"pick":[{"id":"c5","why":"the mid one"},{"id":"c6","why":"the test"}]})");
  g.Model = model;
  std::vector<std::string> steps;
  Material m = gatherFlowOf(g, tmp.Path(), "ledger", Budget{}, &steps);
  ASSERT_EQ(model->Calls().size(), 1u);
  // Copied into a string of its own, since the vector returned by Calls() is gone at the end of
  // this statement.
  const std::string input = model->Calls()[0].input;
  const std::string list = input.substr(input.find(":\n[") + 2);
  // ledger/post.go: 3 + 0.25 + 4 (the term in its path); x/four.go: 3 + 1;
  // x/long.go and x/mid.go 3.25, by path; other/post.go 3.25 and its test a third.
  EXPECT_EQ(list,
            "[c1] ledger/post.go lines 1-2. Matching lines: package ledger | // ledger\n"
            "[c2] x/four.go lines 3-8, in Four. Matching lines: ledger.A() | ledger.B() | ledger.C()\n"
            "[c3] other/post.go lines 1-2. Matching lines: // ledger\n"
            "[c4] x/long.go lines 135-175, in Long. Matching lines: ledger.Post()\n"
            "[c5] x/mid.go lines 3-113, in Mid. Matching lines: ledger.Open()\n"
            "[c6] other/post_test.go lines 1-2. Matching lines: // ledger\n")
      << list;
  EXPECT_EQ(steps[1], "Found 6 files that mention it");
  // A chosen definition of 111 lines is shown by its first 90.
  ASSERT_EQ(m.Snippets.size(), 2u);
  EXPECT_EQ(m.Snippets[0]->Path, "x/mid.go");
  ASSERT_EQ(m.Snippets[0]->Rows.size(), 90u);
  EXPECT_EQ(m.Snippets[0]->Rows.back().New, 92);
  EXPECT_EQ(m.Units[0]->Lines, 90);
  // The 90 rows shown of Mid plus the two lines of the test file; the cut rows do not count.
  EXPECT_EQ(m.Lines, 92);
  EXPECT_EQ(m.Snippets[1]->Path, "other/post_test.go");
  // A test ranks last among the candidates, yet it is kept when the model picks it.
  EXPECT_EQ(m.Units[1]->Role, "test");
  EXPECT_EQ(m.Stats, "2 pieces in 2 files, from 6 files that mention it");
}

}  // namespace
}  // namespace pellora::walk
