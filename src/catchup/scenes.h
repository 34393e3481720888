// The phone scenes of a catch-up: the document frame every catch-up scene
// shares, word cues from a spoken line's marks, tags and titles as a scene
// shows them, and the scenes of the recent-work, code and next-work beats.
// Scenes are JSON objects in the "pellora.scene/0" format. Pure functions
// of their arguments: thread-safe.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "catchup/answer.h"
#include "catchup/excerpt.h"
#include "catchup/snapshot.h"
#include "json/fwd.h"

namespace pellora::catchup {

// The scene document: format, minor 3, the title clipped to 200, the summary
// (the title when it is blank) clipped to 600, the root as given, and the
// cues when there are any. `cues` is a JSON array.
json::Value newScene(std::string_view title, std::string_view summary, json::Value root, json::Value cues);

// The id of the scene element that stands for a mark's id; empty when the
// scene shows nothing for it.
using SceneTarget = std::function<std::string(const std::string& id)>;

// The build, unlight and light cues of a spoken line's marks: an element is
// built and lit at its first mention, and the light moves with the line.
// An empty array when no mark has a target.
json::Value cuesFor(const std::vector<Mark>& marks, const SceneTarget& target);
// The cues of a block of cards: cuesFor over `card_of` (evidence id -> card
// id), then, when there are marks, a build cue at the last mark's word for
// each card of `cards` (in their order) that no mark names.
json::Value cardCues(const std::vector<Mark>& marks, const std::map<std::string, std::string>& card_of,
                     const std::vector<std::string>& cards);
// Tags as scene objects, at most four.
json::Value tagsJSON(const std::vector<Tag>& tags);
// The `ref` of a scene item: the evidence's kind, id and URL (when it has one).
json::Value refJSON(const Evidence& e);
// A title on one line without a trailing "(#123)", clipped to 90.
std::string cleanTitle(std::string_view text);
// The same, not clipped.
std::string titleLine(std::string_view text);
// "Mar 7" in the local time zone; empty for the zero time.
std::string shortDate(base::Time t);
// The recent-work scene's closing note: what was merged, what is open or
// unmerged, where changes are uncommitted. Empty when there is nothing to say.
std::string footer(const Snapshot& s);

// The scene of a "recent" beat: one row per item (at most six), each built
// as the line names it, and the closing note.
json::Value recentScene(const Snapshot& s, std::string_view say, const std::vector<Mark>& marks,
                        const std::vector<Item>& items);
// The scene of a "code" beat: the excerpt with the lines the line's range
// marks (L83, L92-99) lit as it talks about them, else its added lines lit.
json::Value codeScene(const Snapshot& s, const Excerpt& ex, std::string_view say, const std::vector<Mark>& marks);
// The scene of a "next" beat: one numbered card per item, each built as the
// line names it; cards never named are built at the last mark.
json::Value cardsScene(std::string_view project, std::string_view label, const std::vector<Mark>& marks,
                       const std::vector<Item>& items);

}  // namespace pellora::catchup
