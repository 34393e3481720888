// The answer across projects to "what should I work on next": the model
// weighs the projects' glances and names up to four, its reply is grounded
// against the projects' ids ("project:" and the name), and the phone scene
// shows each project as it is named. Without a usable reply the answer is a
// plain spoken list of the projects with unfinished work. Pure apart from
// the model call and the log: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "catchup/answer.h"
#include "catchup/glance.h"
#include "catchup/model.h"
#include "json/fwd.h"

namespace pellora::catchup {

// The overview model's system text, whole.
extern const std::string_view kOverviewSystem;

// The overview answer: one beat of kind "overview" and at most four
// suggestions. The model (may be null) is asked once, never streamed, under
// `ctx`; `gather` is the time the glances took; `now` dates the model's
// input, the tags and the ages; a failure is logged to `logf` (a discarding
// one logs nothing) and answered by the fallback. Never fails.
Answer ComposeOverview(const base::Context& ctx, Model* model, base::Time now, base::Duration gather,
                       const base::LogFunc& logf, const std::vector<Glance>& glances);

// A suggestion made from a glance.
Item glanceItem(const Glance& g, int rank, std::string_view why, base::Time now);
// Marks for the projects named as whole words of a text that has no markers.
std::vector<Mark> nameMarks(std::string_view text, const std::vector<Glance>& glances);
// The overview's phone scene: one card per suggestion, built as it is named.
json::Value overviewScene(const std::vector<Mark>& marks, const std::vector<Item>& items);

}  // namespace pellora::catchup
