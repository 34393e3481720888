// Composing the spoken catch-up of one project: the facts text the model
// reads, each beat of its reply grounded into a spoken part with its scene,
// the answer told from the evidence alone, and ComposeProject, which streams
// the model's reply and hands out every beat the moment its object closes.
// Everything here is a function of its arguments (ComposeProject calls the
// model): thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "catchup/answer.h"
#include "catchup/excerpt.h"
#include "catchup/model.h"
#include "catchup/snapshot.h"

namespace pellora::catchup {

// The facts text of a project, the prompt of its catch-up: every piece of
// evidence with its id in square brackets, the loose ends in the order given
// (most pressing first) and the excerpts offered. Times are local.
std::string Facts(const Snapshot& s, const std::vector<LooseEnd>& loose, const std::vector<Excerpt>& excerpts);
// "5, 8-12": the line ranges of an excerpt; empty for none.
std::string rangesText(const std::vector<std::pair<int, int>>& ranges);

// One beat object of the model's reply made a beat of `answer`: grounded
// against `evidence` (line markers too, in a "code" beat), its marks, items
// and scene. An accepted beat is appended to the answer's Beats (and a
// "next" beat's items become its Suggestions) before it is returned; a
// rejected one gives an empty beat and false. Either way the ids dropped
// from it are counted in the answer's Dropped.
std::pair<Beat, bool> beat(Answer& answer, const Snapshot& s, const std::map<std::string, Evidence>& evidence,
                           const std::map<std::string, LooseEnd>& loose, const std::vector<Excerpt>& excerpts,
                           const modelBeat& b);

// Fills `answer` from the snapshot alone: Fallback set, its beats replaced by
// a "recent" beat (when there is recent work) and a "next" beat.
void fallbackProject(const Snapshot& s, const std::vector<LooseEnd>& loose, Answer& answer);
// A title as it is said: one line, no trailing "(#123)", no trailing . ! ? ; :
std::string spokenTitle(std::string_view title);
// How a piece of evidence is named aloud ("the branch x", "the stash x", ...).
std::string spokenName(const Evidence& e);
// "a", "a, then b", "a, then b, and then c".
std::string spokenList(const std::vector<std::string>& texts);
// The text ready to follow a comma: its first letter made small, unless its
// first word is an acronym.
std::string lowerFirst(std::string_view text);

// Receives each beat of an answer as it is accepted, in reply order.
using BeatFunc = std::function<void(const Beat& beat)>;

// The system text of the project catch-up's model call.
extern const std::string_view kCatchUpSystem;

// The catch-up answer of one project: the model (may be null; its Streamer
// is used when it has one) writes beats from the facts text under `ctx`,
// each grounded and handed to `on_beat` (may be empty) as soon as its object
// is complete. Never fails: with no model, a failed call or nothing usable,
// the answer is told from the evidence alone (Fallback), its beats handed
// out too. `logf` discards by default.
Answer ComposeProject(const base::Context& ctx, Model* model, const Snapshot& s, const std::vector<Excerpt>& excerpts,
                      const base::LogFunc& logf = base::LogFunc(base::LogFunc::Sink{}),
                      const BeatFunc& on_beat = {});

}  // namespace pellora::catchup
