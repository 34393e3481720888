#include "catchup/overview.h"

namespace pellora::catchup {

const std::string_view kOverviewSystem = "";

Answer ComposeOverview(const base::Context&, Model*, base::Time, base::Duration gather, const base::LogFunc&,
                       const std::vector<Glance>&) {
  Answer a;
  a.Kind = "overview";
  a.Gather = gather;
  a.Beats.emplace();
  return a;
}
Item glanceItem(const Glance&, int rank, std::string_view, base::Time) {
  Item it;
  it.Rank = rank;
  return it;
}
std::vector<Mark> nameMarks(std::string_view, const std::vector<Glance>&) { return {}; }
json::Value overviewScene(const std::vector<Mark>&, const std::vector<Item>&) { return json::Value::object(); }

}  // namespace pellora::catchup
