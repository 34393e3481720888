// Composing a project catch-up: the model writes beats from the facts text;
// each beat object is converted and handed out the moment it is complete,
// and the evidence alone answers when the model gives nothing usable.
#include <mutex>
#include <optional>

#include "base/format.h"
#include "catchup/compose.h"
#include "json/record.h"

namespace pellora::catchup {

// A test compares this text byte for byte with a golden file, so an edit here needs the same edit
// there. The beat kinds and field names it asks for are the ones the reply is decoded by.
const std::string_view kCatchUpSystem = R"SYS(You are Pellora, catching Tavi up on one of his software projects out loud. He has been away from it and wants to know where he left off and what to work on next. What you write is read aloud by a speech synthesiser, and while you talk the screen shows the things you name, one by one, as you name them.

You are given the evidence about the project, each piece with an id in square brackets. Use only that evidence. Say what happened, not what it meant or why someone did it: never characterise, guess motives or invent facts, numbers, dates or names. If something he would want to know could not be read, say so in a few words. If you are unsure, say you are unsure.

Answer in up to three beats, each two or three short spoken sentences:
1. "recent": where he left off. If the project has been quiet for more than a couple of days, say so first in a few words. Then name the last two to four pieces of work that landed (merged pull requests, or commits when there are none), oldest first, each marked. Then, if the last session was in the middle of something, say what in one sentence, marked.
2. "code": optional. Only when a code excerpt shows something worth seeing: one or two sentences on what that code does, as you look at it together.
3. "next": the loose ends that deserve his attention, at most three, chosen only from the candidate loose ends, most important first by your judgement (something that hurt real users or blocks others beats tidiness; say when only he can do it). Name every one you list, in that order, each with its marker, then say in a few words which you would start with. If there are no loose ends, say the project is in a clean state and suggest nothing.

Markers: put the id in double square brackets immediately before the words that name the thing, every time you name it, for example "then [[pr:399]]thumbnails for photos from iPhones" or "[[issue:344]]The importer still drops renewals". In "code", mark lines with [[L83]] or [[L92-99]] before the words that describe them. The markers are removed before speaking. Never mark an id that is not in the evidence.

Plain spoken English: no lists, no markdown, no file paths, no ids read out; an issue or pull request number at most once, and only when it helps. No dashes. Short sentences, warm and direct, a colleague rather than a report. Keep to the word limits, they matter more than completeness: 45 words for "recent", 35 for "code", 60 for "next".

Output one JSON object and nothing else, no fence:
{"beats":[{"kind":"recent","say":"..."},{"kind":"code","excerpt":"x1","say":"..."},{"kind":"next","say":"...","items":[{"id":"issue:344","label":"a short title, at most 6 words","why":"why it matters, one line, at most 12 words","needs_you":false}]}]}

Leave out the code beat when no excerpt is worth it. The items of "next" are the loose ends you named, in the same order.)SYS";

namespace {

// One composition: its tables, the answer it builds and how many reply
// objects it has looked at, across the runner's retries.
struct Composition {
  // The references belong to ComposeProject's caller and are valid only during that call, which is
  // as long as a Composition lives.
  const Snapshot& s;
  const std::vector<Excerpt>& excerpts;
  const base::LogFunc& logf;
  const BeatFunc& on_beat;
  // Both tables are filled before the model is called and only read while beats arrive. `mu`
  // guards what does change, `answer` and `consumed`.
  std::map<std::string, Evidence> evidence;
  std::map<std::string, LooseEnd> loose;
  Answer answer;
  std::mutex mu;
  std::size_t consumed = 0;
  base::SteadyTime start;

  // Converts the objects not looked at yet and hands out the beats
  // accepted. Takes the lock.
  void deliver(const std::vector<std::string>& objects) {
    // Held while `on_beat` runs too, so beats go out one at a time and in reply order.
    std::lock_guard lock(mu);
    // `consumed` outlives the call. If the text so far holds 1, then 1, then 3 objects, the calls
    // handle the first, nothing, then the second and third. When a retry starts the text again,
    // objects at positions already passed are skipped, even if worded differently.
    for (; consumed < objects.size(); ++consumed) {
      auto decoded = json::Decode<modelBeat>(objects[consumed]);
      // A skipped object still counts as consumed, so it isn't tried again with each longer text.
      if (!decoded) continue;
      auto [b, accepted] = beat(answer, s, evidence, loose, excerpts, *decoded);
      if (!accepted) continue;
      // `beat` has already appended to the answer, so a size of 1 means this is the first one
      // accepted, even if earlier objects were rejected.
      if (answer.Beats->size() == 1) {
        logf("catchup: %s: first beat ready %v into composing", s.Project,
             base::Duration(std::chrono::round<std::chrono::milliseconds>(base::SteadyNow() - start)));
      }
      if (on_beat) on_beat(b);
    }
  }
};

}  // namespace

Answer ComposeProject(const base::Context& ctx, Model* model, const Snapshot& s, const std::vector<Excerpt>& excerpts,
                      const base::LogFunc& logf, const BeatFunc& on_beat) {
  Composition c{.s = s, .excerpts = excerpts, .logf = logf, .on_beat = on_beat};
  // Kept as a list for the prompt and the fallback, which need its order; the map below serves
  // lookups by id.
  const std::vector<LooseEnd> loose = s.LooseEnds();
  c.evidence = s.Evidence();
  // Excerpts join the evidence under their own ids, such as `x1`, because beats are grounded
  // against this one table.
  for (const Excerpt& x : excerpts) c.evidence[x.ID] = Evidence{.ID = x.ID, .Kind = "excerpt", .Title = x.Path};
  for (const LooseEnd& e : loose) c.loose[e.ID] = e;

  c.start = base::SteadyNow();
  c.answer.Kind = "project";
  c.answer.Project = s.Project;
  c.answer.Gather = s.Elapsed;
  const std::string prompt = Facts(s, loose, excerpts);

  const std::string system(kCatchUpSystem);
  std::optional<base::Error> err;
  if (model == nullptr) {
    err = base::Error("no model");
  } else {
    base::Result<std::string> reply;
    // Streaming is a separate interface that a model may or may not have, hence the cast. Without
    // it, all beats come from the finished reply.
    if (auto* streamer = dynamic_cast<Streamer*>(model)) {
      reply = streamer->CompleteStream(ctx, system, prompt, "catch-up",
                                       [&c](const std::string& so_far) { c.deliver(completeBeats(so_far)); });
    } else {
      reply = model->Complete(ctx, system, prompt, "catch-up");
    }
    if (reply) {
      // Run after streaming as well: objects already handed out are passed over by `consumed`, and
      // any that no chunk showed complete are picked up here.
      c.deliver(completeBeats(*reply));
    } else {
      err = reply.error();
    }
  }
  c.answer.Compose = base::SteadyNow() - c.start;

  // Taken only now, since `deliver` above locks the same mutex, which can't be locked twice by one
  // thread.
  std::lock_guard lock(c.mu);
  // `Beats` is null until a beat has been accepted.
  if (!c.answer.Beats || c.answer.Beats->empty()) {
    // A call that succeeded but gave nothing usable has no error of its own, so one is made for
    // the log.
    const base::Error why = err.value_or(base::Error("no usable beats"));
    logf("catchup: %s: composing failed, answering from the evidence alone: %v", s.Project, why);
    fallbackProject(s, loose, c.answer);
    // No beat has gone out before this point, so the listener never hears model beats followed by
    // the fallback.
    if (on_beat) {
      for (const Beat& b : *c.answer.Beats) on_beat(b);
    }
    return std::move(c.answer);
  }
  // Beats already handed out can't be taken back, so a call that fails midway keeps them as the
  // answer and only logs the error.
  if (err) logf("catchup: %s: the model stopped after %d beats: %v", s.Project, static_cast<int>(c.answer.Beats->size()), *err);
  return std::move(c.answer);
}

}  // namespace pellora::catchup
