// Going deeper in a live walk: a question about the code answered from the
// stops covered so far, its scene shown as a detour, and the exchange kept
// for the follow-up questions until the tour moves on.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/walk/livewalk.h"
#include "walk/plan.h"

namespace pellora::daemon {

namespace {

constexpr base::Duration kDetourLimit = std::chrono::seconds(45);

}  // namespace

// Works in three steps: what the question needs is copied under the walk's lock, the planner
// answers with the lock released, and the lock is taken again just to record the exchange.
// `w.detour` is read before the new exchange is added, so the planner sees earlier questions only.
json::Value liveWalkDeeper(Daemon& d, const std::string& conv, liveWalk& w, const std::string& asked) {
  std::string question = base::TrimSpace(asked);
  if (question.empty()) question = "Go deeper on that.";
  liveWalk::tourSoFar sofar;
  walk::Question q;
  {
    std::lock_guard lock(w.mu);
    sofar = w.liveTourLocked();
    q.Text = question;
    q.Stop = w.placeLocked();
    q.Covered = w.covered;
    q.Before = w.detour;
    // The chapter is set only if the stop is already written and its chapter is listed; otherwise
    // `Bookmark` keeps its default.
    if (auto it = w.stops.find(q.Stop); it != w.stops.end()) {
      for (const auto& c : w.chapters) {
        if (c.ID == it->second.Chapter) {
          q.Bookmark = c.ID;
          break;
        }
      }
    }
  }
  std::shared_ptr<const walk::Planner> planner = w.host != nullptr ? walkHostPlanner(*w.host) : nullptr;
  // Checked before the model is asked or anything is recorded, so a refusal leaves no exchange
  // behind for a later question to build on.
  if (sofar.mat == nullptr || sofar.tour == nullptr || sofar.tour->Stops.empty() || planner == nullptr) {
    return json::Value{{"error", "There's no code in the tour yet to answer from. Say so in a few words."}};
  }
  const auto began = std::chrono::steady_clock::now();
  const base::Context ctx = d.runningContext().WithTimeout(kDetourLimit);
  walk::Answer answer = planner->Detour(ctx, *sofar.mat, *sofar.tour, q);
  // The answer is in, so the context is ended now instead of lasting until its 45 seconds run out.
  ctx.Cancel();
  const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  {
    std::lock_guard lock(w.mu);
    // A fallback answer is kept too, since it is said to the user like any other.
    w.detour.push_back(walk::Exchange{question, answer.Say});
  }
  const liveWalkSent sent = liveWalkSendScene(d, conv, w, answer.Scene, answer.Say, answer.Stop, true);
  d.logf("voice-openai: %s walkthrough %s: detour on stop %d answered from stop %d in %s (fallback %v): %q",
         walkOrDash(conv), w.id, q.Stop, answer.Stop, base::Duration(took), answer.Fallback, question);
  json::Value out{{"say", answer.Say},
                  {"shown", sent.shown},
                  {"about_stop", answer.Stop},
                  {"next", "Say this answer in your own voice, close to its words, never reading out code or line "
                           "numbers. Then wait for Tavi: when he wants to carry on, call walk_resume."}};
  // Without a scene there is nothing to narrate, so the key is left out, not sent empty.
  if (!sent.sceneID.empty()) out["narrate"] = json::Value{{"scene_id", sent.sceneID}};
  return out;
}

}  // namespace pellora::daemon
