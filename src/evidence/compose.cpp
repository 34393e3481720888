// The decision block of a briefing's question and the one scene document a
// briefing gets: the chosen pieces' blocks, then the decision block.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "evidence/evidence.h"

namespace pellora::evidence {

// Returns a stack holding the eyebrow, the question clipped to 600 characters and, only when the
// question has options, one block of cards. Without options the stack has just the two texts.
// compose puts it last and supplies the "decision" style it refers to.
json::Value decision(const question& q) {
  json::Value eyebrow = json::Value::object();
  eyebrow["type"] = "text";
  eyebrow["id"] = "decision-eyebrow";
  eyebrow["text"] = yesNo(q.Text) ? "Decision" : "Question";
  eyebrow["role"] = "eyebrow";
  eyebrow["color"] = "amber";

  json::Value asked = json::Value::object();
  asked["type"] = "text";
  asked["id"] = "decision-q";
  asked["text"] = clip(q.Text, 600);
  asked["role"] = "headline";

  json::Value children = json::Value::array({eyebrow, asked});
  if (!q.Options.empty()) {
    json::Value items = json::Value::array();
    for (const protocol::BriefingOption& o : q.Options) {
      json::Value card = json::Value::object();
      card["id"] = "decision-" + o.id;
      card["title"] = clip(o.label, 300);
      json::Value ref = json::Value::object();
      ref["kind"] = "option";
      // The ref carries the option's bare id, while the card's own id is prefixed: option opt-1
      // becomes card decision-opt-1 with ref opt-1.
      ref["id"] = o.id;
      card["ref"] = std::move(ref);
      if (!o.detail.empty()) card["detail"] = clip(o.detail, 600);
      items.push_back(std::move(card));
    }
    json::Value cards = json::Value::object();
    cards["type"] = "cards";
    cards["id"] = "decision-options";
    cards["items"] = std::move(items);
    children.push_back(std::move(cards));
  }

  json::Value block = json::Value::object();
  block["type"] = "stack";
  block["id"] = "decision";
  block["style"] = "decision";
  block["spacing"] = 10;
  block["children"] = std::move(children);
  return block;
}

json::Value compose(const std::vector<piece>& shown, const question* q, const Briefing& b) {
  json::Value blocks = json::Value::array();
  std::vector<std::string> lines;
  for (const piece& p : shown) {
    // A piece without a block function still adds an empty object, so blocks and lines stay the
    // same length.
    blocks.push_back(p.block ? p.block(p.id) : json::Value::object());
    lines.push_back(p.line);
  }
  if (q) blocks.push_back(decision(*q));

  json::Value root;
  // A lone block becomes the root itself; otherwise the blocks are wrapped in the "brief" stack.
  // Builder::finish returns before this call when there is neither a piece nor a question.
  if (blocks.size() == 1) {
    root = blocks[0];
  } else {
    root = json::Value::object();
    root["type"] = "stack";
    root["id"] = "brief";
    root["spacing"] = 18;
    root["children"] = std::move(blocks);
  }

  const std::string title = !b.Name.empty() ? b.Name : !b.Project.empty() ? b.Project : "A session";
  std::string summary = title;
  // For name "Api", lines "tests failed" and "edited a.go" and question "Ship it?", the summary is
  // "Api: tests failed; edited a.go. It asks: Ship it?", and the question mark keeps the full stop
  // off.
  if (lines.empty()) {
    if (q) summary += " asks: " + q->Text;
  } else {
    summary += ": " + base::Join(lines, "; ");
    if (q) summary += ". It asks: " + q->Text;
  }
  // This runs before the clipping below, so a summary over 600 characters ends in an ellipsis
  // instead.
  if (!base::HasSuffix(summary, ".") && !base::HasSuffix(summary, "?")) summary += ".";

  json::Value doc = json::Value::object();
  doc["format"] = "pellora.scene/0";
  doc["minor"] = 3;
  doc["title"] = clip(title, 200);
  doc["summary"] = clip(summary, 600);
  doc["root"] = std::move(root);
  if (q) {
    json::Value style = json::Value::object();
    style["border"] = "amber";
    style["corner"] = 14;
    style["padding"] = 14;
    json::Value styles = json::Value::object();
    styles["decision"] = std::move(style);
    doc["styles"] = std::move(styles);
  }
  return doc;
}

}  // namespace pellora::evidence
