// Binding data into a scene template: "{{path}}" placeholders in strings and
// repeat entries in arrays ({"repeat": "commits", "as": "c", "template":
// {...}}) are filled from one data object. The result is a fresh value that
// the caller validates; binding knows nothing of scene semantics. Pure
// functions of their arguments: thread-safe.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "json/fwd.h"

namespace pellora::scene {

// The most that one binding may make, counted as the bytes of the bound
// value's compact JSON. A plugin emits up to 4 MiB of data, and repeats
// nested over one array multiply it; past this the binding fails, naming
// the place where it was when the budget ran out.
inline constexpr std::size_t kBindBudget = std::size_t{8} << 20;

// The template bound to `data`: every object and array of the result is a
// new copy and neither argument is changed. `data` is an object whose
// members are the names the template may use; any other value binds no
// names. A lone placeholder ("{{count}}", white space around it allowed)
// takes the bound value with its own JSON type; placeholders inside text
// become the value's text (null as nothing, numbers as written, objects and
// arrays as compact JSON with sorted members). The error is the first one
// met, as "<place>: <what>", the place being "/" and member names or
// indexes, with "[k]" for the k-th item of a repeat.
base::Result<json::Value> Expand(const json::Value& tmpl, const json::Value& data);

}  // namespace pellora::scene
