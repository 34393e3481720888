// Questions an agent asks the user: the prompt a session waits on, the app's
// answer and the daemon's status, reading Claude Code's question-tool input
// (ParseQuestions) and checking the user's choices into the answers object
// the agent gets back (BuildAnswers). Plain values and pure functions: a
// record is safe to copy between threads; one object is not for concurrent
// writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "json/fwd.h"
#include "protocol/envelope.h"

namespace pellora::protocol {

// One option of a question.
struct QuestionOption {
  std::string label;  // what is chosen and answered
  std::string description;
};

// One question.
struct Question {
  std::string question;  // its text, also its key in the answers
  std::string header;
  bool multi_select = false;
  std::optional<std::vector<QuestionOption>> options;  // null when none
  bool secret = false;
};

// The questions a session waits on.
struct QuestionPrompt {
  std::string id;  // the app answers with it
  std::vector<Question> questions;
  std::string message;
  bool answered = false;
};

// The user's answer to one question.
struct QuestionChoice {
  std::string question;               // the question's text, as in the prompt
  std::vector<std::string> selected;  // labels of the chosen options
  std::string other;                  // a free answer in the user's words
};

// App to daemon, "question_answer".
struct QuestionAnswer {
  std::string type{kTypeQuestionAnswer};
  std::string session_id;
  std::string question_id;
  std::vector<QuestionChoice> answers;  // one choice per question
};

// Daemon to app, "question_status".
struct QuestionStatus {
  std::string type{kTypeQuestionStatus};
  std::string session_id;
  std::string question_id;
  bool ok = false;
  std::string error;  // a sentence for the user when not ok
};

// The answers object handed back to the agent: one member per question text,
// a string for a one-answer question and a list of strings for a
// several-answer one. Written with its keys in ascending order.
using QuestionAnswers = std::map<std::string, json::Value>;

// Limits on the answers.
inline constexpr std::size_t kMaxFreeAnswerBytes = 8000;
inline constexpr std::size_t kMaxAnswersBytes = 30000;

// Claude Code's question-tool input read into a prompt (no id, not answered),
// and whether it holds at least one question. Never fails: an empty input or
// one of another shape gives an empty prompt and false.
std::pair<QuestionPrompt, bool> ParseQuestions(const json::Value& tool_input);

// The user's choices checked against the prompt and made into the answers
// object; a failure's message is a sentence for the user.
base::Result<QuestionAnswers> BuildAnswers(const QuestionPrompt& prompt,
                                           const std::vector<QuestionChoice>& choices);

void to_json(json::Value& j, const QuestionOption& v);
void from_json(json::Reader& r, QuestionOption& v);
void to_json(json::Value& j, const Question& v);
void from_json(json::Reader& r, Question& v);
void to_json(json::Value& j, const QuestionPrompt& v);
void from_json(json::Reader& r, QuestionPrompt& v);
void to_json(json::Value& j, const QuestionChoice& v);
void from_json(json::Reader& r, QuestionChoice& v);
void to_json(json::Value& j, const QuestionAnswer& v);
void from_json(json::Reader& r, QuestionAnswer& v);
void to_json(json::Value& j, const QuestionStatus& v);
void from_json(json::Reader& r, QuestionStatus& v);

}  // namespace pellora::protocol
