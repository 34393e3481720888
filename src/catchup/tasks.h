// Markdown task lists of issue bodies: the checkbox items, and the scenario
// name of one item's text. Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellora::catchup {

struct TaskItem {
  std::string Text;  // the text after the box and its continuation lines, on one line
  bool Checked = false;

  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

// The checkbox items of a Markdown text in their order; those inside code
// fences are left out.
std::vector<TaskItem> TaskItems(std::string_view body);
// The name of a scenario (its leading bold part, else the whole text) and
// the rest of the text as its detail, both with links made plain text.
std::pair<std::string, std::string> scenarioName(std::string_view text);

}  // namespace pellora::catchup
