// Composing a project catch-up with the model.
#include "catchup/compose.h"

namespace pellora::catchup {

const std::string_view kCatchUpSystem = "";

Answer ComposeProject(const base::Context&, Model*, const Snapshot& s, const std::vector<Excerpt>&,
                      const base::LogFunc&, const BeatFunc&) {
  Answer a;
  a.Kind = "project";
  a.Project = s.Project;
  fallbackProject(s, s.LooseEnds(), a);
  return a;
}

}  // namespace pellora::catchup
