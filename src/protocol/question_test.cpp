/*
 * Pins down how question-tool input becomes a prompt, which choices are accepted or refused and
 * with which sentence, and the exact JSON of the question records. Most BuildAnswers tests start
 * from the prompt of TwoQuestions, and the local Refusal helper reduces a result to its sentence
 * so that success compares equal to "". Expected JSON is compared as text, so member order and
 * left-out members are part of what is checked.
 */
#include "protocol/question.h"

#include <string>

#include <gtest/gtest.h>

#include "json/record.h"
#include "protocol/record_testing.h"

namespace pellora::protocol {
namespace {

// Descriptions stay empty, so the encoded options hold a label alone unless a test fills one in.
std::vector<QuestionOption> Options(std::initializer_list<const char*> labels) {
  std::vector<QuestionOption> options;
  for (const char* label : labels) options.push_back({.label = label});
  return options;
}

// Two questions: one answer of three, and several of three.
QuestionPrompt TwoQuestions() {
  // Only the id, texts, options and the several-answer flag are set; the other members keep their
  // defaults, and tests that need them change their own copy.
  QuestionPrompt prompt{.id = "q1"};
  prompt.questions.push_back({.question = "Which database?", .options = Options({"Postgres", "SQLite", "None"})});
  prompt.questions.push_back(
      {.question = "Which checks?", .multi_select = true, .options = Options({"Lint", "Unit", "E2E"})});
  return prompt;
}

// The error sentence of BuildAnswers, or "" when it builds.
std::string Refusal(const QuestionPrompt& prompt, const std::vector<QuestionChoice>& choices) {
  // An empty string can stand for success because the refusal sentences in question.cpp all have
  // text.
  auto answers = BuildAnswers(prompt, choices);
  return answers ? "" : answers.error().Message();
}

// Four questions go in and three come out, since the one made of spaces is dropped along with its
// option. The unknown "metadata" member does not make decoding fail.
TEST(ParseQuestions, ReadsTheQuestionToolInput) {
  auto [prompt, any] = ParseQuestions(Parsed(R"({"questions":[
      {"question":"  Which database?  ","header":"DB","multiSelect":false,
       "options":[{"label":"Postgres","description":"Server"},{"label":"SQLite"}]},
      {"question":"   ","options":[{"label":"dropped"}]},
      {"question":"Which checks?","multiSelect":true,"options":[{"label":"Lint"},{"label":"Unit"}]},
      {"question":"Anything else?","header":"Notes"}
  ],"metadata":{"source":"x"}})"));
  ASSERT_TRUE(any);
  EXPECT_EQ(prompt.id, "");
  EXPECT_FALSE(prompt.answered);
  ASSERT_EQ(prompt.questions.size(), 3u);
  // The outer spaces survive: trimming is used to detect a blank question, not to change its text.
  EXPECT_EQ(prompt.questions[0].question, "  Which database?  ");
  EXPECT_EQ(prompt.questions[0].header, "DB");
  ASSERT_TRUE(prompt.questions[0].options);
  ASSERT_EQ(prompt.questions[0].options->size(), 2u);
  EXPECT_EQ((*prompt.questions[0].options)[0].description, "Server");
  EXPECT_TRUE(prompt.questions[1].multi_select);
  // A missing "options" member leaves the optional unset instead of holding an empty list, which
  // is why the encoded form below ends in null.
  EXPECT_FALSE(prompt.questions[2].options.has_value());
  // The first question's explicit "multiSelect":false and the last one's missing flag both end up
  // as no multi_select member at all.
  EXPECT_EQ(Encoded(prompt),
            R"({"questions":[)"
            R"({"question":"  Which database?  ","header":"DB","options":[{"label":"Postgres","description":"Server"},{"label":"SQLite"}]},)"
            R"({"question":"Which checks?","multi_select":true,"options":[{"label":"Lint"},{"label":"Unit"}]},)"
            R"({"question":"Anything else?","header":"Notes","options":null}]})");
}

TEST(ParseQuestions, InputWithoutUsableQuestions) {
  // These reach the empty result by different ways. A null returns before decoding; the empty
  // object, the empty list and the blank question decode but yield nothing to ask; the rest have a
  // value of the wrong type, which fails the whole decode.
  const char* inputs[] = {
      "null",
      "{}",
      R"({"questions":[]})",
      R"({"questions":[{"question":" \t\n"}]})",
      R"({"questions":"Which?"})",
      R"({"questions":[{"question":"Which?","multiSelect":"yes"}]})",
      R"({"questions":[{"question":"Which?","options":[{"label":1}]}]})",
      R"([{"question":"Which?"}])",
      R"("Which?")",
  };
  for (const char* input : inputs) {
    auto [prompt, any] = ParseQuestions(Parsed(input));
    EXPECT_FALSE(any) << input;
    EXPECT_TRUE(prompt.questions.empty()) << input;
  }
  auto [prompt, any] = ParseQuestions(json::Value());
  EXPECT_FALSE(any);
  // The questions member is written even when the list is empty, and the unset id, message and
  // answered are left out.
  EXPECT_EQ(Encoded(prompt), R"({"questions":[]})");
}

TEST(BuildAnswers, BuildsTheAnswersObject) {
  // E2E is picked before Lint on purpose, so that a list built in picking order would fail the
  // comparison.
  auto answers = BuildAnswers(TwoQuestions(), {
                                                  {.question = "Which database?", .selected = {"SQLite"}},
                                                  {.question = "Which checks?", .selected = {"E2E", "Lint"}},
                                              });
  ASSERT_TRUE(answers) << answers.error().Message();
  // Labels in the order the question offers them, not the order picked; the
  // questions in ascending order of their text.
  EXPECT_EQ(Encoded(*answers), R"({"Which checks?":["Lint","E2E"],"Which database?":"SQLite"})");
}

TEST(BuildAnswers, FreeAnswers) {
  QuestionPrompt prompt = TwoQuestions();
  // A one-answer question: a label with a blank free answer is the label;
  // a free answer alone is the trimmed free answer.
  auto answers = BuildAnswers(prompt, {
                                          {.question = "Which database?", .selected = {"None"}, .other = "   "},
                                          {.question = "Which checks?", .other = "  fuzzing \n"},
                                      });
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ((*answers)["Which database?"], "None");
  // A several-answer question gives a list even for a single free answer, where a one-answer
  // question gives a bare string.
  EXPECT_EQ((*answers)["Which checks?"], json::Value::array({"fuzzing"}));

  // Covers the remaining accepted forms: a free answer alone on a one-answer question, and a label
  // joined by a free answer on a several-answer one, where the free text goes last.
  answers = BuildAnswers(prompt, {
                                     {.question = "Which database?", .other = " DuckDB "},
                                     {.question = "Which checks?", .selected = {"Unit"}, .other = "fuzzing"},
                                 });
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ((*answers)["Which database?"], "DuckDB");
  EXPECT_EQ((*answers)["Which checks?"], json::Value::array({"Unit", "fuzzing"}));
}

TEST(BuildAnswers, RefusalsAreSentencesForTheUser) {
  const QuestionPrompt prompt = TwoQuestions();
  // These two are valid answers that the cases reuse, so that a refusal comes from the choice
  // placed beside them.
  const QuestionChoice database{.question = "Which database?", .selected = {"Postgres"}};
  const QuestionChoice checks{.question = "Which checks?", .selected = {"Unit"}};
  struct Case {
    const char* name;
    std::vector<QuestionChoice> choices;
    const char* sentence;
  };
  // Some cases leave the second question out and still expect a different sentence, because
  // choices are checked one by one before the count of answered questions. In the last case the
  // second choice would be refused too, with the sentence for an unknown question.
  const Case cases[] = {
      {"unknown question", {database, {.question = "Which cloud?", .other = "none"}},
       "That answer is for a question this session isn't asking"},
      {"question text differs in case", {{.question = "which database?", .selected = {"Postgres"}}, checks},
       "That answer is for a question this session isn't asking"},
      {"question named twice", {database, checks, database}, "A question was answered twice"},
      {"label not offered", {{.question = "Which database?", .selected = {"MySQL"}}, checks},
       "That isn't one of the choices offered"},
      {"label differs in case", {database, {.question = "Which checks?", .selected = {"unit"}}},
       "That isn't one of the choices offered"},
      {"label picked twice", {database, {.question = "Which checks?", .selected = {"Unit", "Lint", "Unit"}}},
       "A choice was picked twice"},
      {"one-answer question with two labels", {{.question = "Which database?", .selected = {"Postgres", "SQLite"}}},
       "That question takes one answer"},
      {"one-answer question with a label and a free answer",
       {{.question = "Which database?", .selected = {"Postgres"}, .other = "or DuckDB"}},
       "That question takes one answer"},
      {"one-answer question with nothing", {{.question = "Which database?", .other = "  "}, checks},
       "Every question needs an answer"},
      {"several-answer question with nothing", {database, {.question = "Which checks?"}},
       "Every question needs an answer"},
      {"one of two questions left out", {checks}, "Every question needs an answer"},
      {"no choices at all", {}, "Every question needs an answer"},
      // The first failure, in the order the choices come, is the one heard.
      {"first failure wins", {{.question = "Which database?", .selected = {"MySQL"}}, {.question = "Nope?"}},
       "That isn't one of the choices offered"},
  };
  // The case name is printed on a mismatch, since several cases share a sentence.
  for (const auto& c : cases) EXPECT_EQ(Refusal(prompt, c.choices), c.sentence) << c.name;
}

TEST(BuildAnswers, FreeAnswerLimits) {
  // With no options and the one-answer default, this question accepts nothing but a free answer,
  // so the outcome depends on that text alone.
  QuestionPrompt prompt{.questions = {{.question = "Why?"}}};
  auto answer = [&](std::string other) { return Refusal(prompt, {{.question = "Why?", .other = std::move(other)}}); };
  EXPECT_EQ(answer(std::string(8000, 'a')), "");
  // The raw text is 8003 bytes, and removing the two spaces and the newline brings it to the
  // limit.
  EXPECT_EQ(answer("  " + std::string(8000, 'a') + "\n"), "");  // measured after trimming
  EXPECT_EQ(answer(std::string(8001, 'a')), "That answer is too long");
  EXPECT_EQ(answer(std::string(7998, 'a') + "é"), "");           // 8000 bytes
  // Here the text is 8000 characters but 8001 bytes, since é takes two bytes in UTF-8; the limit
  // counts bytes.
  EXPECT_EQ(answer(std::string(7999, 'a') + "é"), "That answer is too long");

  // Text that is not UTF-8 is refused for what it is, short or not.
  EXPECT_EQ(answer("caf\xe9"), "That answer has characters that aren't valid text");
  // The bytes 0xff and 0xfe cannot occur anywhere in UTF-8.
  EXPECT_EQ(answer("ok \xff\xfe ok"), "That answer has characters that aren't valid text");
}

TEST(BuildAnswers, AllAnswersTogetherHaveALimit) {
  QuestionPrompt prompt;
  std::vector<QuestionChoice> choices;
  for (const char* text : {"One?", "Two?", "Three?", "Four?"}) {
    prompt.questions.push_back({.question = text});
    // Four answers of 7500 bytes stay below the 8000 allowed for one, so only the combined limit
    // of 30000 is in play.
    choices.push_back({.question = text, .other = std::string(7500, 'x')});
  }
  EXPECT_EQ(Refusal(prompt, choices), "");  // exactly 30000 bytes
  // The last answer grows to 7501 bytes, still fine by itself, and takes the total to 30001.
  choices.back().other += "x";
  EXPECT_EQ(Refusal(prompt, choices), "Those answers are too long");

  // Chosen labels count too.
  QuestionPrompt labels{.questions = {{.question = "Pick", .multi_select = true,
                                       .options = std::vector<QuestionOption>{{.label = std::string(20000, 'a')},
                                                                              {.label = std::string(10001, 'b')}}}}};
  // The labels add up to 20000 + 10001 = 30001 bytes. The limit for a single free answer does not
  // apply to labels, so the refusal comes from the total.
  EXPECT_EQ(Refusal(labels, {{.question = "Pick", .selected = {std::string(10001, 'b'), std::string(20000, 'a')}}}),
            "Those answers are too long");
}

TEST(BuildAnswers, RepeatedQuestionTextIsOneQuestion) {
  // The two questions differ in both options and form, so the result shows which one was used.
  QuestionPrompt prompt{.questions = {{.question = "Ship it?", .options = Options({"Yes", "No"})},
                                      {.question = "Ship it?", .multi_select = true, .options = Options({"Now"})}}};
  // The later question takes the text, so its options and its several-answer form apply.
  auto answers = BuildAnswers(prompt, {{.question = "Ship it?", .selected = {"Now"}}});
  ASSERT_TRUE(answers) << answers.error().Message();
  // One choice is enough for both entries, because they share one key, and the list form shows
  // that the later question's flag was applied.
  EXPECT_EQ((*answers)["Ship it?"], json::Value::array({"Now"}));
  // "Yes" is offered only by the earlier question, which the later one has replaced.
  EXPECT_EQ(Refusal(prompt, {{.question = "Ship it?", .selected = {"Yes"}}}), "That isn't one of the choices offered");
}

// Fixes the member names, their order and which members vanish when empty, then reads records back
// and rejects values of the wrong type.
TEST(QuestionRecords, WireForms) {
  QuestionPrompt prompt = TwoQuestions();
  prompt.message = "Before I start";
  prompt.answered = true;
  prompt.questions[0].header = "DB";
  // secret is set on one question only, so the text shows it both written and left out.
  prompt.questions[0].secret = true;
  (*prompt.questions[0].options)[0].description = "Server";
  std::string text = Encoded(prompt);
  EXPECT_EQ(text,
            R"({"id":"q1","questions":[)"
            R"({"question":"Which database?","header":"DB","options":[{"label":"Postgres","description":"Server"},)"
            R"({"label":"SQLite"},{"label":"None"}],"secret":true},)"
            R"({"question":"Which checks?","multi_select":true,"options":[{"label":"Lint"},{"label":"Unit"},{"label":"E2E"}]}],)"
            R"("message":"Before I start","answered":true})");
  auto back = json::Decode<QuestionPrompt>(text);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing the encoded text again checks each member that was written without needing an
  // equality operator on the records.
  EXPECT_EQ(Encoded(*back), text);

  // Each choice leaves out a different optional member, and both still decode.
  auto answer = json::Decode<QuestionAnswer>(
      R"({"type":"question_answer","session_id":"s","question_id":"q1",)"
      R"("answers":[{"question":"Which database?","selected":["SQLite"]},{"question":"Which checks?","other":"all"}]})");
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->answers.size(), 2u);
  EXPECT_EQ(answer->answers[1].other, "all");
  // The type comes from the record's default initializer, and an empty answers list is written as
  // [] rather than dropped.
  EXPECT_EQ(Encoded(QuestionAnswer{.session_id = "s", .question_id = "q1"}),
            R"({"type":"question_answer","session_id":"s","question_id":"q1","answers":[]})");
  EXPECT_EQ(Encoded(QuestionChoice{.question = "Q"}), R"({"question":"Q"})");

  // ok keeps its default of false and is written all the same, next to the sentence for the user.
  EXPECT_EQ(Encoded(QuestionStatus{.session_id = "s", .question_id = "q1", .error = "Every question needs an answer"}),
            R"({"type":"question_status","session_id":"s","question_id":"q1","ok":false,)"
            R"("error":"Every question needs an answer"})");

  // Each text holds one value of the wrong JSON type: an object for the list of answers, a string
  // for the list of labels, a boolean for a label and a number for a flag.
  EXPECT_FALSE(json::Decode<QuestionAnswer>(R"({"answers":{"Q":"A"}})"));
  EXPECT_FALSE(json::Decode<QuestionChoice>(R"({"selected":"A"})"));
  EXPECT_FALSE(json::Decode<Question>(R"({"options":[{"label":false}]})"));
  EXPECT_FALSE(json::Decode<QuestionPrompt>(R"({"answered":1})"));
}

}  // namespace
}  // namespace pellora::protocol
