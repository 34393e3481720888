// Composing the drill-down on one suggestion.
#include "catchup/detail.h"

namespace pellora::catchup {

const std::string_view kDrillDownSystem = "";

std::string detailPrompt(const Close&, int) { return {}; }

std::string detailFallback(const Close&) { return "I could not look into it properly just now, so here is what I know."; }

std::shared_ptr<Answer> ComposeDetail(const base::Context&, Model*, const Close& look, int n, const base::LogFunc&) {
  auto a = std::make_shared<Answer>();
  a->Kind = "detail";
  a->Project = look.Item.Project;
  a->Fallback = true;
  std::string say = detailFallback(look);
  a->Beats = std::vector<Beat>{Beat{"detail", say, detailScene(look, n, say, {}), {look.Item}}};
  return a;
}

}  // namespace pellora::catchup
