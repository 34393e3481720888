// A found piece of code drawn as a scene for the phone.
#include "base/format.h"
#include "walk/lookup.h"
#include "walk/scenes.h"

namespace pellora::walk {

json::Value CodeScene(const walk::Stop& stop, const Material* material, std::string_view title,
                      std::string_view eyebrow) {
  // Static, so the reference bound below stays valid, and a missing material is drawn as an empty
  // one without copying the caller's.
  static const Material kNoMaterial;
  auto [node, cues] = codeNode(material != nullptr ? *material : kNoMaterial, stop, eyebrow);
  json::Value stack = json::Value::object();
  stack["type"] = "stack";
  stack["spacing"] = 12;
  stack["children"] = json::Value::array({std::move(node)});
  const std::string summary = base::Sprintf("%s: %s, lines %d to %d.", eyebrow, stop.Path, stop.From, stop.To);
  // The null last argument leaves the scene without a cues key; the title and eyebrow are passed
  // through unchanged.
  return newScene(title, summary, std::move(stack), json::Value());
}

}  // namespace pellora::walk
