// The close look at one suggestion, with git and gh.
#include "catchup/detail.h"

namespace pellora::catchup {

std::shared_ptr<Close> Gatherer::Look(const base::Context&, const Snapshot&, Item suggestion) const {
  auto look = std::make_shared<Close>();
  look->Item = std::move(suggestion);
  look->Text = look->Item.Evidence.Kind + ": " + look->Item.Evidence.Title + ". " + look->Item.Evidence.Detail;
  return look;
}

std::string firstParagraph(std::string_view) { return {}; }

}  // namespace pellora::catchup
