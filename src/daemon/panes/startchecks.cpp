#include "daemon/panes/startchecks.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/harness.h"
#include "harness/set.h"
#include "protocol/actions.h"
#include "walk/text.h"

namespace pellora::daemon {

namespace {

// The first message as it may go to the agent, or the sentence that
// refuses it. Line breaks and tabs are text for an agent that gets the
// message as text; for one whose message is typed into its pane (`typed`)
// each is a key press, an early Enter or a completion, so it becomes a
// blank there. Any other control character (Escape, ^C, ^U...) is refused,
// and so is a typed message that begins with "!", which the agent's
// composer runs as a shell command.
std::string firstMessage(std::string& prompt, bool typed, const std::string& product) {
  constexpr const char* kNothing = ", so I have not started anything.";
  if (!base::ValidUTF8(prompt)) return std::string("That first message is not valid text") + kNothing;
  std::string out;
  out.reserve(prompt.size());
  for (std::size_t i = 0; i < prompt.size();) {
    const auto r = base::DecodeRune(std::string_view(prompt).substr(i));
    const std::string_view bytes = std::string_view(prompt).substr(i, r.size);
    i += r.size;
    const bool breakOrTab = r.rune == '\n' || r.rune == '\r' || r.rune == '\t';
    if (base::IsControl(r.rune) && !breakOrTab) return std::string("That first message has a control character in it") + kNothing;
    if (typed && breakOrTab) {
      if (r.rune == '\r' && i < prompt.size() && prompt[i] == '\n') ++i;  // one blank for CR LF
      out += ' ';
      continue;
    }
    out += bytes;
  }
  if (typed && out.starts_with('!')) {
    return base::Sprintf("That first message starts with \"!\", which %s would run as a shell command%s", product,
                         kNothing);
  }
  prompt = std::move(out);
  return "";
}

}  // namespace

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
                              walk::joinAnd(products));
  } else if (c.project.empty()) {
    c.refusal = "Which project should the new session be in?";
  } else if (c.prompt.size() > kMaxFirstMessageBytes) {
    // The limit is counted in bytes, so the sentence says bytes.
    c.refusal = base::Sprintf("That first message is too long, the limit is %d bytes.", kMaxFirstMessageBytes);
  } else if (std::string why = firstMessage(c.prompt, harness::As<harness::Launcher>(*c.chosen) != nullptr,
                                            harness::Kind(c.kind).Product());
             !why.empty()) {
    c.refusal = why;
  } else if (!has_mux) {
    c.refusal = base::Sprintf("I can't start sessions here: %s.",
                              mux_off.empty() ? std::string_view("it is turned off in my config") : mux_off);
  }
  return c;
}

}  // namespace pellora::daemon
