// The drill-down into one suggestion of a catch-up: the close look at its
// evidence (Gatherer::Look, with git and gh), the spoken answer composed
// from it, the answer from the evidence alone, and the phone scene whose
// sub-items show up as they are named. The functions other than Look and
// ComposeDetail are pure; all are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "catchup/answer.h"
#include "catchup/model.h"
#include "catchup/snapshot.h"
#include "json/fwd.h"

namespace pellora::catchup {

// A sub-item of a close look: a file, a commit or a QA scenario.
struct Point {
  std::string ID;  // "f1", "q2", "c:abc1234": what the model may mark
  std::string Title;
  std::string Detail;

  friend bool operator==(const Point&, const Point&) = default;
};

// What a close look at one suggestion found.
struct Close {
  catchup::Item Item;              // the suggestion as the answer held it
  std::vector<std::string> Facts;  // one-line facts, in order
  std::string Text;                // the evidence text for the model; never empty
  std::vector<Point> Points;       // at most 6
  std::string Kind = "list";       // "list", or "checklist" for a QA issue
  std::string Quote;               // an issue's opening paragraph, at most 260 characters
};

// The first prose paragraph of a Markdown text as one clean line of at most
// 260 characters; empty when there is none.
std::string firstParagraph(std::string_view markdown);

// The system text of the drill-down's model call.
extern const std::string_view kDrillDownSystem;
// The prompt of the drill-down on suggestion `n` (from 1).
std::string detailPrompt(const Close& look, int n);

// The drill-down on suggestion `n`: one "detail" beat, its text written by
// the model (may be null) from the close look and grounded against the
// sub-items' ids, or said from the evidence alone (Fallback). Never fails.
// `logf` discards by default.
std::shared_ptr<Answer> ComposeDetail(const base::Context& ctx, Model* model, const Close& look, int n,
                                      const base::LogFunc& logf = base::LogFunc(base::LogFunc::Sink{}));
// What is known of the suggestion, said without a model.
std::string detailFallback(const Close& look);
// The phone scene of the drill-down: eyebrow, headline, reason, quote, facts
// and the sub-items, built and lit as `marks` name them in `spoken`.
json::Value detailScene(const Close& look, int n, std::string_view spoken, const std::vector<Mark>& marks);

}  // namespace pellora::catchup
