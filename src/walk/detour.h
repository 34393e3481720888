// Detours: a question asked while a tour plays, answered in a few spoken
// sentences from the code covered so far, grounded in one stop's code
// (which may open one of its definitions over it) and shown in a scene.
// Pure functions over their arguments: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.h"
#include "walk/records.h"

namespace pellora::walk {

// The definition an answer opens over the code, with its own highlights
// and the spoken words where it opens and closes (-1: stays open).
struct openDef {
  Definition def;
  std::vector<Highlight> Highlights;
  std::vector<Phrase> Phrases;
  int From = 0;
  int To = -1;
};

// The scene of a detour answer on `stop`, showing the rows given.
json::Value detourScene(const Material& m, const Tour& snap, const Stop& stop, const std::vector<Row>& rows,
                        const std::vector<Highlight>& hs, const std::vector<Phrase>& phrases, const openDef* def,
                        std::string_view bookmark);
// The model's answer grounded in the stop's code; none when nothing
// sayable is left.
std::optional<Answer> groundDetour(const Material& m, const Tour& snap, const Stop& stop, std::string_view text,
                                   const Question& q);
// Numbered rows as the detour model reads them.
void writeRows(std::string& out, const std::vector<Row>& rows, bool diff);
// The detour model's input.
std::string detourInput(const Material& m, const Tour& snap, const std::vector<const Stop*>& inPlay, const Question& q);
// The answer made without a model from the stop's own notes.
Answer plainDetour(const Material& m, const Tour& snap, const Stop& stop, const Question& q);

extern const char* const kDetourSystem;

}  // namespace pellora::walk
