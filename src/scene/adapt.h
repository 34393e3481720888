// Reshaping a valid scene document for one app: every node of a type the
// app does not draw is replaced by its own `fallback`, a built-in
// replacement made of general node types, a stack of its children, its text
// or title as a text node, or nothing; cues whose targets are gone are
// dropped. Pure functions that never change their input: thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/fwd.h"

namespace pellora::scene {

// The node types an app draws.
using NodeTypes = std::set<std::string>;

// `doc` adapted to an app that draws `types`; `doc` itself as it is when it
// is not an object or `types` is empty. A root that nothing can stand for
// becomes a text node of the document's summary.
json::Value Adapt(const json::Value& doc, const NodeTypes& types);

// The pieces Adapt is made of, each reading its input leniently (a member
// of an unexpected kind counts as absent) and building new values.

// The built-in replacement of a node the app cannot draw and that has no
// `fallback` of its own: a diff as code, a comment as text, a rail tour as
// an eyebrow line, other tours, sequences, call graphs and file trees as
// lists, a rollup as a stack of lists. Nothing for other types, or when the
// app does not draw what the replacement is made of.
std::optional<json::Value> builtinFallback(const json::Value& node, const NodeTypes& types);
// The review comments of a code or diff view as amber text lines, for an
// app that draws code but not comment cards; none without "text".
std::vector<json::Value> commentTexts(const json::Value& comments, const NodeTypes& types);
// A comment as one line: "reviewer, line 119: Say what to do next."
std::string commentLine(const json::Value& comment);
// A rollup as a stack of an eyebrow header ("Waiting · 12") and one list
// per group, plus the notes; nothing for an app without "list".
std::optional<json::Value> rollupFallback(const json::Value& node, const NodeTypes& types);
// One rollup row as a list item.
json::Value rollupItem(const json::Value& row);

}  // namespace pellora::scene
