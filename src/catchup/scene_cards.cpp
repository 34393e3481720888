// The scene of a catch-up's "next" beat: a numbered card for each loose end
// suggested, shown as the spoken line names it.
#include "base/format.h"
#include "base/strings.h"
#include "catchup/scenes.h"
#include "catchup/text.h"

namespace pellora::catchup {

json::Value cardsScene(std::string_view project, std::string_view label, const std::vector<Mark>& marks,
                       const std::vector<Item>& items) {
  // Without marks no cue would ever build a card, so the cards are there from the start.
  const std::string enter = marks.empty() ? "now" : "cue";
  json::Value cards = json::Value::array();
  std::map<std::string, std::string> card_of;  // evidence id -> card id
  std::vector<std::string> ids, names;
  for (const Item& item : items) {
    // The rank is the place in this list; the item's own Rank is not used. The card ids are made
    // from it and are therefore unique.
    const int rank = static_cast<int>(ids.size()) + 1;
    const std::string id = base::Sprintf("n%d", rank);
    std::string name = titleLine(item.Evidence.Title);
    // A title can be left blank, as "(#3)" is once its number is removed; the label stands in.
    if (base::TrimSpace(name).empty()) name = item.Label;
    json::Value card = {{"id", id}, {"title", clip(name, 90)}, {"rank", rank}, {"enter", enter},
                        {"ref", refJSON(item.Evidence)}};
    if (!item.Why.empty()) card["detail"] = clip(item.Why, 160);
    if (!item.Tags.empty()) card["tags"] = tagsJSON(item.Tags);
    cards.push_back(std::move(card));
    card_of[item.Evidence.ID] = id;
    ids.push_back(id);
    // Moved only now that the card holds its clipped copy; the summary gets the full name.
    names.push_back(std::move(name));
  }
  const std::string lower = base::ToLower(label);
  std::string summary(label);
  if (!names.empty()) summary += ": " + base::Join(names, "; ");
  summary += ".";
  json::Value root = {{"type", "cards"},
                      {"id", "cards"},
                      {"eyebrow", clip(std::string(project) + " · " + lower, 80)},
                      {"numbered", true},
                      {"items", std::move(cards)}};
  // The ids are passed as well, so that cards without a mark are built at the last one.
  return newScene(std::string(project) + ": " + lower, summary, std::move(root), cardCues(marks, card_of, ids));
}

}  // namespace pellora::catchup
