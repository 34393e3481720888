// Codex's questions: its own `request_user_input` questions and the MCP
// elicitations that are not tool approvals (a link to open, a form, a bare
// confirmation), each made into the questions the apps show and the way
// each answer goes back. Free functions of the request alone, so the same
// request always gives the same questions.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "codex/appserver/appserver.h"
#include "codex/appserver/requests.h"
#include "daemon/codexdriver/codex.h"
#include "json/marshal.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

// Const stays a JSON value so that it goes back with its own type: a const of 1 is returned as a
// number, not as the text "1".
struct elicitChoice {
  json::Value Const;
  std::string Title;
};
// Both lists may be present; formQuestions then offers the Enum entries first and the AnyOf ones
// after them.
struct elicitItems {
  std::vector<std::string> Enum;
  std::vector<elicitChoice> AnyOf;
};

// One property of a form's schema.
struct elicitField {
  std::string Type;
  std::string Title;
  std::string Description;
  std::vector<std::string> Enum;
  // Labels for Enum, matched by index. The list may be shorter, and an entry without a name shows
  // its own value.
  std::vector<std::string> EnumNames;
  std::vector<elicitChoice> OneOf;
  // Optional because an array with no items gives nothing to choose from and is asked as plain
  // text instead.
  std::optional<elicitItems> Items;
};

void from_json(json::Reader& r, elicitChoice& v) {
  r.Read("const", v.Const);
  r.Read("title", v.Title);
}
void from_json(json::Reader& r, elicitItems& v) {
  r.Read("enum", v.Enum);
  r.Read("anyOf", v.AnyOf);
}

// The label is also the key under which the value is found again when the answer returns. Without
// a title, a string const shows bare and any other const as its JSON text, so 1 shows as "1".
std::string labelOf(const elicitChoice& c) {
  if (!c.Title.empty()) return c.Title;
  if (c.Const.is_string()) return c.Const.get<std::string>();
  return json::Marshal(c.Const).value_or("");
}

struct formSchema {
  std::string Type;
  // Kept raw so that formQuestions can walk the members in document order and tell null from a
  // value of the wrong type.
  json::Value Properties;
};
void from_json(json::Reader& r, formSchema& v) {
  r.Read("type", v.Type);
  r.Read("properties", v.Properties);
}

// The two labels must equal the keys in actionField, since the label picked is looked up there.
// linkHint changes only the description under Accept.
protocol::Question acceptDecline(const std::string& text, const std::string& header, bool linkHint) {
  protocol::Question q;
  q.question = text;
  q.header = header;
  q.options = std::vector<protocol::QuestionOption>{
      {"Accept", linkHint ? "Open the link yourself, then carry on" : ""}, {"Decline", ""}};
  return q;
}

// Its text must be the one given to acceptDecline, because answers are matched to fields by
// question text. The kind "action" is what codexQuestionResult recognises as a confirmation.
codexField actionField(const std::string& text) {
  codexField f;
  f.text = text;
  f.kind = "action";
  f.values = {{"Accept", "accept"}, {"Decline", "decline"}};
  f.hasOptions = true;
  return f;
}

void from_json(json::Reader& r, elicitField& v) {
  r.Read("type", v.Type);
  r.Read("title", v.Title);
  r.Read("description", v.Description);
  r.Read("enum", v.Enum);
  r.Read("enumNames", v.EnumNames);
  r.Read("oneOf", v.OneOf);
  r.Read("items", v.Items);
}

}  // namespace

// Answers come back keyed by the question's text, so two questions in one request must not share
// it. Numbered forms are checked against the set as well: with "A" and "A (2)" seen, another "A"
// becomes "A (3)". An empty return means there was nothing to ask and leaves the set unchanged.
std::string uniqueText(const std::string& text, const std::string& fallback, std::set<std::string>& seen) {
  std::string base = base::TrimSpace(text);
  if (base.empty()) base = base::TrimSpace(fallback);
  if (base.empty()) return "";
  std::string out = base;
  for (int n = 2; seen.count(out) > 0; ++n) out = base::Sprintf("%s (%d)", base, n);
  seen.insert(out);
  return out;
}

// Nullopt means the schema cannot be shown as a form; a pair of empty lists means a valid form
// that asks nothing. The caller treats these differently. The two lists run in parallel, one field
// for each question.
std::optional<std::pair<std::vector<codexField>, std::vector<protocol::Question>>> formQuestions(
    const json::Value& schema, const std::string& header) {
  if (schema.is_null() || !schema.is_object()) return std::nullopt;
  formSchema s;
  if (!json::ReadValue(schema, s)) return std::nullopt;
  // A schema that names no type is accepted; only one that names a type other than object is
  // refused.
  if (!s.Type.empty() && s.Type != "object") return std::nullopt;
  if (!s.Properties.is_null() && !s.Properties.is_object()) return std::nullopt;
  std::vector<codexField> fields;
  std::vector<protocol::Question> questions;
  std::set<std::string> seen;
  if (s.Properties.is_null()) return std::make_pair(fields, questions);
  // The document tree keeps members in the order they stand in the text.
  for (const auto& [name, raw] : s.Properties.items()) {
    elicitField p;
    // One property that cannot be read refuses the whole form, so a form is not shown with a field
    // left out.
    if (!raw.is_object() || !json::ReadValue(raw, p)) return std::nullopt;
    std::string title = p.Title.empty() ? name : p.Title;
    protocol::Question q;
    if (!p.Description.empty()) {
      q.question = uniqueText(p.Description, "", seen);
      q.header = title;
    } else {
      q.question = uniqueText(title, "", seen);
      q.header = header;
    }
    codexField f;
    f.text = q.question;
    f.id = name;
    std::vector<protocol::QuestionOption> options;
    // Adds the option shown and the value it stands for together, so the two cannot drift apart.
    auto add = [&](const std::string& label, json::Value value) {
      options.push_back({label, ""});
      f.values[label] = std::move(value);
    };
    // The order of the branches decides when a schema fits several: items of an array come before
    // oneOf, and oneOf before enum. So a property with both oneOf and enum offers only the oneOf
    // choices.
    if (p.Type == "boolean") {
      f.kind = "boolean";
      add("Yes", true);
      add("No", false);
    } else if (p.Type == "array" && p.Items) {
      f.kind = "multi";
      q.multi_select = true;
      for (const auto& e : p.Items->Enum) add(e, e);
      for (const auto& c : p.Items->AnyOf) add(labelOf(c), c.Const);
    } else if (!p.OneOf.empty()) {
      f.kind = "choice";
      for (const auto& c : p.OneOf) add(labelOf(c), c.Const);
    } else if (!p.Enum.empty()) {
      f.kind = "choice";
      for (std::size_t i = 0; i < p.Enum.size(); ++i) {
        // The name is only the label; the value sent back is the enum entry. With enum x, y, z and
        // names Ex, Why, the labels are Ex, Why and z.
        add(i < p.EnumNames.size() && !p.EnumNames[i].empty() ? p.EnumNames[i] : p.Enum[i], p.Enum[i]);
      }
    } else {
      // Whatever offers no choices is typed in. This includes an array without items and a type
      // that is not known here.
      f.kind = p.Type == "number" ? "number" : p.Type == "integer" ? "integer" : "text";
    }
    // Must be worked out before the options are moved into the question.
    f.hasOptions = !options.empty();
    if (f.hasOptions) q.options = std::move(options);
    fields.push_back(std::move(f));
    questions.push_back(std::move(q));
  }
  return std::make_pair(fields, questions);
}

// Returns nullopt when the request is no question at all. Otherwise fields and prompt questions
// match by position and by text, and codexQuestionResult needs this same value to read the
// answers.
std::optional<codexQuestions> codexQuestionsFor(const appserver::ServerRequest& r) {
  // Stands in for absent params. It is static so that the reference below can bind to it.
  static const json::Value kNone;
  const json::Value& params = r.Params ? *r.Params : kNone;
  codexQuestions out;
  if (r.Method == "item/tool/requestUserInput") {
    // The outcome of the read is ignored; if no question comes of it, the check for empty fields
    // below returns nullopt.
    appserver::UserInput in;
    (void)json::ReadValue(params, in);
    out.tool = "request_user_input";
    out.answerable = true;
    std::set<std::string> seen;
    for (const auto& one : in.Questions) {
      std::string text = uniqueText(one.Question, one.Header, seen);
      // With neither text nor header there is nothing to show. The question is skipped, so its ID
      // is also missing from the reply.
      if (text.empty()) continue;
      protocol::Question q;
      q.question = text;
      q.header = one.Header;
      q.secret = one.IsSecret;
      codexField f;
      f.text = text;
      f.id = one.ID;
      f.kind = one.Options.empty() ? "text" : "choice";
      if (!one.Options.empty()) {
        std::vector<protocol::QuestionOption> options;
        for (const auto& o : one.Options) {
          options.push_back({o.Label, o.Description});
          f.values[o.Label] = o.Label;
        }
        q.options = std::move(options);
        f.hasOptions = true;
        // Set only where there are options, as "None of the above" has no meaning for a question
        // that is only typed.
        f.noneOfTheAbove = one.IsOther;
      }
      out.prompt.questions.push_back(std::move(q));
      out.fields.push_back(std::move(f));
    }
    if (out.fields.empty()) return std::nullopt;
    return out;
  }
  if (r.Method != "mcpServer/elicitation/request" || isToolApproval(r)) return std::nullopt;
  appserver::Elicitation e;
  (void)json::ReadValue(params, e);
  out.tool = "mcp: " + e.ServerName;
  out.answerable = true;
  const bool form = e.Mode == "form" || e.Mode == "openaiForm" || e.Mode == "openai/form";
  // Holds three states for the chain below: unset when this is no readable form, empty for a form
  // without fields, and filled. The first ends as text without an answer, the second as a
  // confirmation.
  std::optional<std::pair<std::vector<codexField>, std::vector<protocol::Question>>> asked;
  if (form) asked = formQuestions(e.RequestedSchema, e.ServerName);
  if (e.Mode == "url") {
    out.prompt.message = e.Message;
    std::string text = "Open " + e.Url;
    out.prompt.questions.push_back(acceptDecline(text, e.ServerName, true));
    out.fields.push_back(actionField(text));
  } else if (asked && !asked->first.empty()) {
    out.prompt.message = e.Message;
    out.fields = std::move(asked->first);
    out.prompt.questions = std::move(asked->second);
  } else if (asked) {
    std::string text = base::TrimSpace(e.Message);
    if (text.empty()) text = "Carry on?";
    out.prompt.questions.push_back(acceptDecline(text, e.ServerName, false));
    out.fields.push_back(actionField(text));
  } else {
    // Trimming takes off the newlines of missing parts at either end, but a missing description
    // between the other two leaves a blank line.
    std::string text = base::TrimSpace(e.Title + "\n" + e.Description + "\n" + e.Message);
    if (text.empty()) text = "The " + e.ServerName + " MCP server is asking something";
    protocol::Question q;
    q.question = text;
    q.header = e.ServerName;
    out.prompt.questions.push_back(std::move(q));
    codexField f;
    f.text = text;
    f.kind = "text";
    out.fields.push_back(std::move(f));
    // The text is shown for reading only, as there is no known shape in which to reply.
    out.answerable = false;
  }
  return out;
}

namespace {

// Expects other already trimmed. Picks count only for multi, choice and boolean; the remaining
// kinds read the typed text alone.
base::Result<json::Value> formValue(const codexField& f, const protocol::QuestionChoice& c, const std::string& other) {
  auto valueOf = [&](const std::string& label) {
    auto it = f.values.find(label);
    return it == f.values.end() ? json::Value() : it->second;
  };
  if (f.kind == "multi") {
    // Typed text fails even beside valid picks, while no picks at all is a valid, empty list.
    if (!other.empty()) return base::Fail("Pick from the choices offered");
    json::Value list = json::Value::array();
    for (const auto& label : c.selected) list.push_back(valueOf(label));
    return list;
  }
  if (f.kind == "choice" || f.kind == "boolean") {
    if (!other.empty() || c.selected.size() != 1) return base::Fail("Pick one of the choices offered");
    return valueOf(c.selected[0]);
  }
  if (f.kind == "number") {
    const char* start = other.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an earlier value
    // would be mistaken for this one. The range error counts only with an infinity: "1e999" is
    // refused, while a number too small to hold, such as "1e-400", passes.
    errno = 0;
    double d = other.empty() ? 0 : std::strtod(start, &end);
    // As Go's ParseFloat: the whole text, no overflow; a NaN or an
    // infinity reads, and the encoder refuses it below.
    bool ok = !other.empty() && end == start + other.size() && !(errno == ERANGE && std::isinf(d));
    if (!ok) return base::Fail("That answer needs to be a number");
    return json::Value(d);
  }
  if (f.kind == "integer") {
    const char* start = other.c_str();
    char* end = nullptr;
    errno = 0;
    long long n = other.empty() ? 0 : std::strtoll(start, &end, 10);
    // The character check needs at least one digit, so a lone "+" fails. The end check then
    // catches signs in the wrong place: "1-2" stops after the 1. A value past 64 bits, such as
    // 9223372036854775808, fails on ERANGE.
    bool digits = !other.empty() && other.find_first_not_of("+-0123456789") == std::string::npos &&
                  other.find_first_of("0123456789") != std::string::npos;
    if (!digits || end != start + other.size() || errno == ERANGE) {
      return base::Fail("That answer needs to be a whole number");
    }
    return json::Value(static_cast<std::int64_t>(n));
  }
  // An unanswered text field goes back as an empty string, not as null, and does not fail the
  // form.
  return json::Value(other);
}

}  // namespace

base::Result<json::Value> codexQuestionResult(const std::vector<protocol::QuestionChoice>& choices,
                                              const appserver::ServerRequest& r, const codexQuestions& questions) {
  std::map<std::string, protocol::QuestionChoice> byText;
  // If the same question is answered twice, the later answer replaces the earlier.
  for (const auto& c : choices) byText[c.question] = c;
  auto choiceOf = [&](const codexField& f) {
    auto it = byText.find(f.text);
    // A field without an answer gets an empty choice. In a form this fails numbers and single
    // choices but passes text and multi.
    return it == byText.end() ? protocol::QuestionChoice{} : it->second;
  };
  if (r.Method == "item/tool/requestUserInput") {
    appserver::UserInputResponse out;
    for (const auto& f : questions.fields) {
      protocol::QuestionChoice c = choiceOf(f);
      std::vector<std::string> list = c.selected;
      std::string other = base::TrimSpace(c.other);
      if (!other.empty()) {
        if (f.noneOfTheAbove && c.selected.empty()) list.push_back("None of the above");
        list.push_back("user_note: " + other);
      }
      out.Answers[f.id].Answers = std::move(list);
    }
    return json::ToValue(out);
  }
  // Read again from the request, because the mode decides below what an accepted confirmation
  // carries.
  appserver::Elicitation e;
  if (r.Params) (void)json::ReadValue(*r.Params, e);
  if (questions.fields.size() == 1 && questions.fields[0].kind == "action") {
    const codexField& f = questions.fields[0];
    protocol::QuestionChoice c = choiceOf(f);
    if (c.selected.size() != 1) return base::Fail("Choose Accept or Decline");
    appserver::ElicitationResponse out;
    auto it = f.values.find(c.selected[0]);
    out.Action = it != f.values.end() && it->second.is_string() ? it->second.get<std::string>() : "";
    // An accepted form without fields still sends an object, though an empty one. A link, like a
    // refusal, leaves the content unset.
    if (out.Action == "accept" && e.Mode != "url") out.Content = json::Value::object();
    return json::ToValue(out);
  }
  // The first field that fails ends the whole reply, so a form does not go back half filled. The
  // map sorts by field ID, which gives the content its order.
  std::map<std::string, json::Value> content;
  for (const auto& f : questions.fields) {
    protocol::QuestionChoice c = choiceOf(f);
    auto value = formValue(f, c, base::TrimSpace(c.other));
    if (!value) return base::Fail(value.error());
    content[f.id] = std::move(*value);
  }
  appserver::ElicitationResponse out;
  out.Action = "accept";
  out.Content = json::Value::object();
  for (auto& [k, v] : content) out.Content[k] = std::move(v);
  // A number the encoder refuses (not a number, an infinity) fails here.
  if (auto encoded = json::Marshal(out.Content); !encoded) return base::Fail(encoded.error());
  return json::ToValue(out);
}

}  // namespace pellora::daemon
