// The phone scene of a drill-down: the suggestion's number and first tag,
// its headline, reason, quote and facts, and its sub-items, each built when
// the spoken text names it and lit while it is talked about.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/detail.h"
#include "catchup/scenes.h"
#include "catchup/text.h"

namespace pellora::catchup {

json::Value detailScene(const Close& look, int n, std::string_view spoken, const std::vector<Mark>& marks) {
  const Item& it = look.Item;
  std::string headline = cleanTitle(it.Evidence.Title);
  // A title that cleans down to nothing would leave the scene without a headline, so the label
  // steps in.
  if (base::TrimSpace(headline).empty()) headline = it.Label;
  std::string kicker = base::Sprintf("Suggestion %d", n);
  if (std::vector<Tag> tags = itemTags(it.Evidence, false, ""); !tags.empty()) kicker += " · " + tags.front().Text;
  // This reason feeds only the scene's summary. The body line below is built from Why itself, so
  // evidence detail used as a substitute here is not shown there.
  const std::string reason = base::TrimSpace(it.Why).empty() ? it.Evidence.Detail : it.Why;

  json::Value children = json::Value::array();
  children.push_back({{"type", "text"}, {"role", "eyebrow"}, {"text", clip(kicker, 80)}});
  children.push_back({{"type", "text"}, {"role", "headline"}, {"text", clip(headline, 200)}});
  if (!it.Why.empty()) children.push_back({{"type", "text"}, {"role", "body"}, {"text", clip(it.Why, 300)}});
  if (!look.Quote.empty()) {
    children.push_back(
        {{"type", "text"}, {"role", "body"}, {"color", "dim"}, {"text", "\u201c" + look.Quote + "\u201d"}});
  }
  for (const std::string& fact : look.Facts) {
    children.push_back({{"type", "text"}, {"role", "caption"}, {"text", clip(fact, 300)}});
  }

  // Maps the ids the model marks, such as "q2", to the scene's own ids by position, such as "d2".
  // If two sub-items shared an id, emplace would keep the first, and the second would count as not
  // named.
  std::map<std::string, std::string> scene_ids;
  if (!look.Points.empty()) {
    // With marks, the sub-items wait for a build cue; without any, no cue would ever come, so they
    // enter at once.
    const char* enter = marks.empty() ? "now" : "cue";
    json::Value items = json::Value::array();
    for (std::size_t i = 0; i < look.Points.size(); ++i) {
      const Point& p = look.Points[i];
      const std::string id = base::Sprintf("d%d", static_cast<int>(i) + 1);
      scene_ids.emplace(p.ID, id);
      json::Value item = {{"id", id}, {"title", clip(p.Title, 300)}, {"enter", enter}};
      if (!p.Detail.empty()) item["detail"] = clip(p.Detail, 600);
      items.push_back(std::move(item));
    }
    children.push_back({{"type", "spacer"}, {"size", 4}});
    children.push_back({{"type", look.Kind}, {"id", "points"}, {"items", std::move(items)}});
  }

  // A mark that matches no sub-item yields an empty target id.
  json::Value cues = cuesFor(marks, [&scene_ids](const std::string& id) {
    auto found = scene_ids.find(id);
    return found == scene_ids.end() ? std::string() : found->second;
  });
  if (!marks.empty()) {
    // Every sub-item is shown by the last word; only the named ones are lit.
    std::set<std::string> named;
    for (const Mark& m : marks) {
      if (auto found = scene_ids.find(m.ID); found != scene_ids.end()) named.insert(found->second);
    }
    const std::size_t words = base::Fields(spoken).size();
    // Word positions count from 0, so a text of 12 words has its last at 11. An empty text gives 0
    // instead of -1.
    const int last = words == 0 ? 0 : static_cast<int>(words) - 1;
    for (std::size_t i = 0; i < look.Points.size(); ++i) {
      // The id must be formed exactly as in the loop that built the items, or the cue would target
      // nothing.
      const std::string id = base::Sprintf("d%d", static_cast<int>(i) + 1);
      // These items were created with "cue" as their entry, so without this build they would stay
      // hidden.
      if (named.count(id) == 0) cues.push_back({{"word", last}, {"do", "build"}, {"target", id}});
    }
  }

  json::Value root = {{"type", "stack"}, {"spacing", 10}, {"children", std::move(children)}};
  return newScene(headline, base::Sprintf("More on %s: %s.", headline, reason), std::move(root), std::move(cues));
}

}  // namespace pellora::catchup
