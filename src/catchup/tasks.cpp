/*
 * Reads checkbox items out of Markdown line by line, and splits an item's text into a name and a
 * detail. At most one item is open at a time: a box line opens it, plain lines below add to it,
 * and a fence, another box, a line that starts a new block or the end of the text closes it into
 * the result. The name splitter works on one text alone and keeps no state.
 */
#include "catchup/tasks.h"

#include <optional>

#include "base/strings.h"
#include "catchup/patterns.h"
#include "catchup/text.h"

namespace pellora::catchup {

std::vector<TaskItem> TaskItems(std::string_view body) {
  const Patterns& p = patterns();
  std::vector<TaskItem> items;
  struct Open {
    std::vector<std::string> pieces;
    bool checked = false;
  };
  std::optional<Open> open;
  bool fenced = false;
  const auto close = [&] {
    if (!open) return;
    items.push_back(TaskItem{oneLine(base::Join(open->pieces, " ")), open->checked});
    open.reset();
  };
  for (const std::string& line : base::Split(base::ReplaceAll(body, "\r\n", "\n"), "\n")) {
    const std::string t = base::TrimSpace(line);
    if (base::HasPrefix(t, "```") || base::HasPrefix(t, "~~~")) {
      close();
      // Either mark flips the state, so tildes also end a fence that backticks opened.
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    std::string box, text;
    if (RE2::FullMatch(line, p.taskBoxRe, &box, &text)) {
      close();
      open = Open{{text}, box != " "};
      continue;
    }
    if (!open) continue;
    if (t.empty() || RE2::PartialMatch(line, p.listItemRe) || RE2::PartialMatch(line, p.ruleLineRe) ||
        base::HasPrefix(t, "#") || base::HasPrefix(t, ">") || base::HasPrefix(t, "|") || base::HasPrefix(t, "<!--")) {
      close();
      continue;
    }
    open->pieces.push_back(t);
  }
  // An item that runs to the end of the text has no later line to close it.
  close();
  return items;
}

namespace {

std::string plainText(std::string text) {
  RE2::GlobalReplace(&text, patterns().mdLinkRe, "\\1");
  return cleanMarkdown(text);
}

}  // namespace

std::pair<std::string, std::string> scenarioName(std::string_view raw) {
  const std::string text = base::TrimSpace(raw);
  for (std::string_view delim : {"**", "__"}) {
    if (!base::HasPrefix(text, delim)) continue;
    const std::size_t end = text.find(delim, delim.size());
    // "****x" has nothing between its marks, so it falls through to the plain case and gives the
    // name "x".
    if (end == std::string::npos || end == delim.size()) continue;
    std::string name = base::TrimSpace(std::string_view(text).substr(delim.size(), end - delim.size()));
    std::string detail = base::TrimSpace(std::string_view(text).substr(end + delim.size()));
    detail = base::TrimSpace(base::TrimLeft(detail, "—–-:. "));
    return {plainText(std::move(name)), plainText(std::move(detail))};
  }
  return {plainText(text), ""};
}

}  // namespace pellora::catchup
