// Test support for the walkthrough's drafts: a flow owner that answers
// nothing, and the subject of a tour of pull request 12 of acme/widgets.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "daemon/flows/flow.h"
#include "walk/subject.h"

namespace pellora::daemon::drafttest {

// An owner that answers no question and bridges with nothing, under the
// plugin name it is given.
class quietHost : public flowHost {
 public:
  explicit quietHost(std::string plugin = "walkthrough") : name(std::move(plugin)) {}
  std::pair<flowAnswer, base::Status> answer(const base::Context&, const flowQuestion&,
                                             const std::vector<flowPart>&) override {
    return {};
  }
  std::string bridge(const base::Context&, const flowPart&, std::int64_t, const std::vector<flowExchange>&) override {
    return "";
  }
  std::string plugin() override { return name; }

 private:
  std::string name;
};

// Pull request 12 of acme/widgets, in the project widgets.
inline walk::Subject prSubject() {
  walk::Subject s;
  s.Kind = "pr";
  s.Repo = "acme/widgets";
  s.Number = 12;
  s.Project = "widgets";
  s.Name = "pull request 12";
  return s;
}

}  // namespace pellora::daemon::drafttest
