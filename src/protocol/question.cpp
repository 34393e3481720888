/*
 * Turns an agent's question-tool input into a prompt for the user, and the user's choices back
 * into the object the agent receives. ParseQuestions decodes the input into private Tool types and
 * moves their content into a QuestionPrompt; BuildAnswers checks choices against such a prompt and
 * stops at the first refusal. A question's text links the two steps, so it has to pass through
 * unchanged. The to_json and from_json pairs carry the records over the wire, and no state is kept
 * between calls.
 */
#include "protocol/question.h"

#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "json/record.h"

namespace pellora::protocol {
namespace {

// Claude Code's question-tool input, in its own member names.
struct ToolOption {
  std::string label;
  std::string description;
};

// The tool spells its flag multiSelect while the wire form of Question uses multi_select, so the
// two cannot share one reader.
struct ToolQuestion {
  std::string question;
  std::string header;
  bool multiSelect = false;
  std::vector<ToolOption> options;
};

struct ToolInput {
  std::vector<ToolQuestion> questions;
};

void from_json(json::Reader& r, ToolOption& v) {
  r.Read("label", v.label);
  r.Read("description", v.description);
}

void from_json(json::Reader& r, ToolQuestion& v) {
  r.Read("question", v.question);
  r.Read("header", v.header);
  r.Read("multiSelect", v.multiSelect);
  r.Read("options", v.options);
}

void from_json(json::Reader& r, ToolInput& v) { r.Read("questions", v.questions); }

// The sentences the user hears when answers are refused.
constexpr const char* kNotAsked = "That answer is for a question this session isn't asking";
constexpr const char* kAnsweredTwice = "A question was answered twice";
constexpr const char* kNotOffered = "That isn't one of the choices offered";
constexpr const char* kPickedTwice = "A choice was picked twice";
constexpr const char* kTooLong = "That answer is too long";
constexpr const char* kNotText = "That answer has characters that aren't valid text";
constexpr const char* kNeedsAnswer = "Every question needs an answer";
constexpr const char* kTakesOne = "That question takes one answer";
constexpr const char* kAllTooLong = "Those answers are too long";

base::Error Refusal(const char* sentence) { return base::Error(sentence, base::ErrorKind::kInvalid); }

// Labels match byte for byte, so "unit" does not match "Unit". A question whose options are null
// offers nothing, which leaves a free answer as its only valid one.
bool Offers(const Question& question, const std::string& label) {
  if (!question.options) return false;
  for (const auto& option : *question.options) {
    if (option.label == label) return true;
  }
  return false;
}

}  // namespace

std::pair<QuestionPrompt, bool> ParseQuestions(const json::Value& tool_input) {
  if (tool_input.is_null() || tool_input.is_discarded()) return {QuestionPrompt{}, false};
  // Decoding is all or nothing: a single member of the wrong type, such as "multiSelect":"yes",
  // gives an empty prompt even when other questions are well formed.
  auto input = json::DecodeValue<ToolInput>(tool_input);
  if (!input) return {QuestionPrompt{}, false};

  QuestionPrompt prompt;
  for (auto& asked : input->questions) {
    // Trimming only decides whether the question is blank. The stored text keeps its spaces,
    // because it is the key the answers are matched by.
    if (base::TrimSpace(asked.question).empty()) continue;
    Question question{.question = std::move(asked.question),
                      .header = std::move(asked.header),
                      .multi_select = asked.multiSelect};
    // A question without options keeps them unmade, so they are written as null.
    if (!asked.options.empty()) {
      question.options.emplace();
      for (auto& option : asked.options) {
        question.options->push_back({.label = std::move(option.label), .description = std::move(option.description)});
      }
    }
    prompt.questions.push_back(std::move(question));
  }
  bool any = !prompt.questions.empty();
  return {std::move(prompt), any};
}

base::Result<QuestionAnswers> BuildAnswers(const QuestionPrompt& prompt,
                                           const std::vector<QuestionChoice>& choices) {
  // A later question with the same text takes the earlier one's place.
  std::map<std::string, const Question*> asked;
  for (const auto& question : prompt.questions) asked[question.question] = &question;

  QuestionAnswers answers;
  std::size_t total = 0;
  for (const auto& choice : choices) {
    auto found = asked.find(choice.question);
    if (found == asked.end()) return base::Fail(Refusal(kNotAsked));
    const Question& question = *found->second;
    // An accepted choice is stored before the next one is looked at, so a key already in answers
    // means a repeat.
    if (answers.contains(choice.question)) return base::Fail(Refusal(kAnsweredTwice));

    // This set first catches repeated labels, then, for a several-answer question, tells the loop
    // below which labels are still to be written.
    std::set<std::string> picked;
    for (const auto& label : choice.selected) {
      if (!Offers(question, label)) return base::Fail(Refusal(kNotOffered));
      if (!picked.insert(label).second) return base::Fail(Refusal(kPickedTwice));
    }

    // Trimmed before the checks, so a blank free answer counts as none and surrounding space does
    // not use up the limit.
    std::string other = base::TrimSpace(choice.other);
    if (other.size() > kMaxFreeAnswerBytes) return base::Fail(Refusal(kTooLong));
    // Text the agent could not read is refused for what it is, not as too long.
    if (!base::ValidUTF8(other)) return base::Fail(Refusal(kNotText));
    // Only answer text counts towards the total, not question texts or JSON punctuation.
    total += other.size();

    if (!question.multi_select) {
      if (choice.selected.size() == 1 && other.empty()) {
        total += choice.selected.front().size();
        answers[choice.question] = choice.selected.front();
      } else if (choice.selected.empty() && !other.empty()) {
        answers[choice.question] = other;
      } else if (choice.selected.empty()) {
        return base::Fail(Refusal(kNeedsAnswer));
      } else {
        return base::Fail(Refusal(kTakesOne));
      }
      continue;
    }

    if (choice.selected.empty() && other.empty()) return base::Fail(Refusal(kNeedsAnswer));
    // The labels go in the order the question offers them, each once.
    json::Value list = json::Value::array();
    if (question.options) {
      for (const auto& option : *question.options) {
        // erase gives 0 for a label not picked, and also for one already written, so an option
        // offered twice is listed once. With Lint, Unit, E2E offered and E2E, Lint picked, the
        // list is Lint, E2E.
        if (picked.erase(option.label) == 0) continue;
        total += option.label.size();
        list.push_back(option.label);
      }
    }
    if (!other.empty()) list.push_back(other);
    answers[choice.question] = std::move(list);
  }

  // The keys in answers all come from asked and none repeats, so equal sizes mean every distinct
  // question text was answered. Questions that share a text need one answer between them.
  if (answers.size() != asked.size()) return base::Fail(Refusal(kNeedsAnswer));
  // Checked last, so a missing answer is reported before an oversized total. A total of exactly
  // the limit passes.
  if (total > kMaxAnswersBytes) return base::Fail(Refusal(kAllTooLong));
  return answers;
}

void to_json(json::Value& j, const QuestionOption& v) {
  json::Writer w(j);
  w.Always("label", v.label);
  w.OmitEmpty("description", v.description);
}

void from_json(json::Reader& r, QuestionOption& v) {
  r.Read("label", v.label);
  r.Read("description", v.description);
}

// A question without options writes "options":null rather than dropping the member, while a false
// multi_select or secret is left out.
void to_json(json::Value& j, const Question& v) {
  json::Writer w(j);
  w.Always("question", v.question);
  w.OmitEmpty("header", v.header);
  w.OmitEmpty("multi_select", v.multi_select);
  w.Always("options", v.options);
  w.OmitEmpty("secret", v.secret);
}

void from_json(json::Reader& r, Question& v) {
  r.Read("question", v.question);
  r.Read("header", v.header);
  r.Read("multi_select", v.multi_select);
  r.Read("options", v.options);
  r.Read("secret", v.secret);
}

void to_json(json::Value& j, const QuestionPrompt& v) {
  json::Writer w(j);
  w.OmitEmpty("id", v.id);
  w.Always("questions", v.questions);
  w.OmitEmpty("message", v.message);
  w.OmitEmpty("answered", v.answered);
}

void from_json(json::Reader& r, QuestionPrompt& v) {
  r.Read("id", v.id);
  r.Read("questions", v.questions);
  r.Read("message", v.message);
  r.Read("answered", v.answered);
}

void to_json(json::Value& j, const QuestionChoice& v) {
  json::Writer w(j);
  w.Always("question", v.question);
  w.OmitEmpty("selected", v.selected);
  w.OmitEmpty("other", v.other);
}

void from_json(json::Reader& r, QuestionChoice& v) {
  r.Read("question", v.question);
  r.Read("selected", v.selected);
  r.Read("other", v.other);
}

void to_json(json::Value& j, const QuestionAnswer& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("question_id", v.question_id);
  w.Always("answers", v.answers);
}

void from_json(json::Reader& r, QuestionAnswer& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("question_id", v.question_id);
  r.Read("answers", v.answers);
}

// ok is written even when false, so a refusal is explicit on the wire.
void to_json(json::Value& j, const QuestionStatus& v) {
  json::Writer w(j);
  w.Always("type", v.type);
  w.Always("session_id", v.session_id);
  w.Always("question_id", v.question_id);
  w.Always("ok", v.ok);
  w.OmitEmpty("error", v.error);
}

void from_json(json::Reader& r, QuestionStatus& v) {
  r.Read("type", v.type);
  r.Read("session_id", v.session_id);
  r.Read("question_id", v.question_id);
  r.Read("ok", v.ok);
  r.Read("error", v.error);
}

}  // namespace pellora::protocol
