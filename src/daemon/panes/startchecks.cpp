#include "daemon/panes/startchecks.h"

#include "base/format.h"
#include "base/strings.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "protocol/actions.h"

namespace pellora::daemon {

std::string joinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items.front();
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return base::Join(head, ", ") + " and " + items.back();
}

bool canStart(const harness::Harness& h, const harness::Set& set) {
  return harness::As<harness::Launcher>(h) != nullptr || h.Kind() == set.Default().Kind();
}

StartCheck checkStart(const protocol::StartSession& req, const harness::Set& set, bool has_mux,
                      std::string_view mux_off) {
  StartCheck c;
  c.project = base::TrimSpace(req.project);
  c.prompt = base::TrimSpace(req.prompt);
  c.kind = base::ToLower(base::TrimSpace(req.harness));
  if (c.kind.empty()) c.kind = std::string(harness::kClaude);

  for (const auto& h : set.All()) {
    if (h->Kind() == harness::Kind(c.kind)) {
      c.chosen = h.get();
      break;
    }
  }
  if (c.chosen == nullptr || !canStart(*c.chosen, set)) {
    c.chosen = nullptr;
    std::vector<std::string> products;
    for (const auto& h : set.All()) {
      if (canStart(*h, set)) products.push_back(h->Kind().Product());
    }
    c.refusal = base::Sprintf("I cannot start %s sessions, only %s ones.", harness::Kind(c.kind).Product(),
                              joinAnd(products));
  } else if (c.project.empty()) {
    c.refusal = "Which project should the new session be in?";
  } else if (c.prompt.size() > kMaxFirstMessageBytes) {
    // The limit is counted in bytes, so the sentence says bytes.
    c.refusal = base::Sprintf("That first message is too long, the limit is %d bytes.", kMaxFirstMessageBytes);
  } else if (!has_mux) {
    c.refusal = base::Sprintf("I can't start sessions here: %s.",
                              mux_off.empty() ? std::string_view("it is turned off in my config") : mux_off);
  }
  return c;
}

}  // namespace pellora::daemon
