// The rules of a scene document that its schema cannot say. Each takes a
// decoded document (or one node and its place) that passed the schema and
// returns its problem lines in the order found, neither sorted nor cut.
// They read members leniently and never change what they are given.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "json/fwd.h"
#include "scene/scene.h"

namespace pellora::scene {

// Distinct ids across the document, and cues that name an id and carry
// "word" or "at".
Problems checkReferences(const json::Value& doc);

// The walkthrough and rollup node rules of every object in the document
// whose "type" names one of those nodes, in walk order.
Problems checkWalkthrough(const json::Value& doc);

// The rules of one node at `place` ("/root", "/root/children/1").
Problems checkCode(const json::Value& node, const std::string& place);
Problems checkTour(const json::Value& node, const std::string& place);
Problems checkSequence(const json::Value& node, const std::string& place);
Problems checkGraph(const json::Value& node, const std::string& place);
Problems checkRollup(const json::Value& node, const std::string& place);

// The gutter numbers a code or diff node shows: new side, old side.
std::pair<std::set<long long>, std::set<long long>> codeLines(const json::Value& node);
// "%d to %d" of the smallest and largest number, or "none".
std::string span(const std::set<long long>& lines);

}  // namespace pellora::scene
