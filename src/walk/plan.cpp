/*
 * Runs the two model calls of a tour, the outline and then the stops, and says each part through
 * emit once it has been checked against the material. Beats go out in a fixed order: gist, map,
 * stops, close. The chapters made after the outline feed the stops call, so that step cannot move
 * later. Both replies are read while they stream and once more when whole; gistSaid and taken keep
 * the second reading from saying anything twice. Where the model gives nothing usable, the plain
 * tour's functions fill in.
 */
#include "walk/plan.h"

#include <re2/re2.h>

#include <mutex>
#include <set>

#include "base/strings.h"
#include "base/time.h"
#include "catchup/answer.h"
#include "catchup/patterns.h"
#include "json/parse.h"
#include "json/record.h"
#include "walk/plain.h"
#include "walk/roles.h"
#include "walk/scenes.h"
#include "walk/stops.h"

namespace pellora::walk {

namespace {

constexpr auto kOutlineLimit = std::chrono::seconds(60);
constexpr auto kStopsLimit = std::chrono::seconds(120);
// Looser than the prompt, which asks for at most 28 words in the gist and 40 in the map, so a
// reply slightly over is not cut.
constexpr int kGistWords = 34;
constexpr int kMapWords = 50;

// partialGist finds the gist only as the first key after a brace, so the order asked for here is
// what lets it be said during the stream. The key names are read by from_json in outline.cpp and
// must match it.
const char* const kOutlinePromptText = R"PROMPT(You are Pellora, about to walk Tavi through some code out loud, like a thoughtful colleague giving a guided tour. What you write is read aloud by a speech synthesiser while the screen shows a map of the tour. This first part is the opening: one sentence that says what the code is or what the change does, and the map.

You are given what the walkthrough is about and the evidence: facts (each with an id in square brackets), and the pieces of code it covers ("units", each with an id), with their sizes, what they define, and a suggested grouping into chapters.

Write:
1. "gist": ONE sentence, at most 28 words, saying what this code does or what this change does, in plain words a listener gets at once. Lead with the effect, not the files. No greeting, no "Sure", no "This pull request". Only what the evidence shows; never guess motives or quality.
2. "chapters": the map. Group the units into two to five chapters a listener can hold in their head, ordered the way the story is best told (why, then entry, then core, then supporting pieces, then tests). Every unit goes in exactly one chapter. Start from the suggested grouping and regroup when the code tells a better story (for example by feature rather than by folder). For each: a "title" of at most 5 words, "covers" (what it is, at most 12 words), and "treatment": "tour" (stops in it), "skim" (one brief look at most), or "skip" (named on the map only). Skip prose, generated files and anything that is mostly comments or copied documentation; skim settings, flags and tests unless they are the point. Give "why" for every skim or skip, at most 10 words, true to the evidence (for example "591 of its 809 lines are comments").
3. "map": one or two short spoken sentences, at most 40 words, saying what you will skim or skip and where the time goes. Put a chapter's id in double square brackets immediately before the words that name it, for example "I'll skim [[g1]]the flag, skip [[g4]]the docs, and spend our time on [[g2]]sharing and [[g3]]messages." Never say file paths, ids or numbers of lines unless they matter.

Plain spoken English. No dashes, no lists, no markdown. Warm and direct.

Output one JSON object and nothing else, no fence, with "gist" first:
{"gist":"...","chapters":[{"id":"g1","title":"...","covers":"...","units":["f1","f2"],"treatment":"tour","why":""}],"map":"..."})PROMPT";

// %[1]d, %[2]d and %[3]s are filled by plain text replacement in stopsPrompt, not by a format
// function, so they must be spelled exactly the same there. Plan looks for the keys stops and
// close in the reply.
const char* const kStopsPromptText = R"PROMPT(You are Pellora, walking Tavi through some code out loud. The gist and the map have been said; now write the stops. While you talk, the screen shows each stop's code with real line numbers, and lights the lines and words you name as you name them.

You are given the facts (ids in square brackets), the chapters with what to do with each (tour: stops in it; skim: at most one short stop; skip: none), the code you may stop on as snippets (each with an id like x3, every line with its number; in a diff, added lines start with + and removed ones with -, which have no number), and pictures of the code's structure (ids like v1), each with its parts' ids, read from the code.

Write at most %[1]d stops, in the order of the chapters, each two or three short spoken sentences of at most %[2]d words. A stop is on one snippet and a range of its lines (at most 40, the part that matters). Say what the code does, plainly, as you look at it together: the effect first, then the mechanism. Name the things a listener needs, not every line. Only what the code and the facts show: never invent behaviour, names, numbers or reasons, and never judge quality except in the closing line.

Markers make the screen follow your words. Put them immediately before the words they go with:
[[L83]] or [[L92-100]] lights those lines (they must be in the stop's snippet);
[[w:runDeploy]] lights that exact word or short code phrase, copied character for character from a line of the stop;
for a picture, [[m2]], [[n1]] or [[e3]] lights that part of it.
The light should move with you the way a colleague's finger moves down the screen: every sentence starts with a line marker, and every name or value you say that appears in the code gets a word marker, so a stop of three sentences has six to ten markers. For example: "[[L83]]It first works out [[w:pending]]what's pending. [[L92-100]]If any of it would [[w:DROP TABLE]]drop a table, it [[w:REFUSING]]refuses and [[w:return 1]]stops. [[L109-110]]Otherwise it saves a [[w:bookmark]]restore point, [[L111]]migrates, and [[L115]]only then deploys." The markers are removed before speaking. Never say line numbers, ids, paths or flags aloud ("at line 103", "--check"); say what they are instead ("a check-only run").

When a picture is offered and the order of calls or who calls whom is the point of a stop, use it for that stop instead of code (at most one picture in the tour): give "visual" its id and the snippet it was read from, and mark each part as you name it, for example "[[m1]]It lists the pending files, [[m2]]checks each one, then [[m4]]bookmarks."

For each stop also write "deeper": one or two sentences, with markers, that you would say if Tavi asked "how does that work?", going one level further into the same snippet.

Then "close": one or two sentences ending the tour. %[3]s

Plain spoken English: no dashes, no lists, no markdown. Short sentences.

Output one JSON object and nothing else, no fence:
{"stops":[{"chapter":"g2","snippet":"x3","from":79,"to":122,"title":"at most 4 words","say":"...","deeper":"...","visual":""}],"close":{"say":"...","snippet":"","from":0,"to":0}})PROMPT";

const char* const kRepoClose = R"PROMPT(Just end the tour warmly in a few words, naming the shape of what was seen; give no snippet.)PROMPT";

const char* const kOtherClose = R"PROMPT(If there is one specific place worth a second look (a real gap you can point at in the code, such as an error path that says nothing useful), say so plainly, give its snippet and lines, and mark it. Only flag what a careful reviewer would ask to change, never something the code or its comments say is deliberate, and never a hypothetical. Do not invent a concern to fill this; most tours have none, and then just end warmly in a few words with no snippet.)PROMPT";

std::string replaceAllIn(std::string s, std::string_view from, std::string_view to) {
  return base::ReplaceAll(s, from, to);
}

}  // namespace

const char* const kOutlinePrompt = kOutlinePromptText;

std::string roundedMs(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

std::string stopsPrompt(const Material& m, const Budget& b) {
  std::string s = kStopsPromptText;
  // The number comes from the budget, which also limits how many stops takeStops accepts, so the
  // request and the limit agree.
  s = replaceAllIn(s, "%[1]d", std::to_string(b.Stops()));
  s = replaceAllIn(s, "%[2]d", std::to_string(b.WordsPerStop()));
  return replaceAllIn(s, "%[3]s", m.Subject.Kind == Kind("repo") ? kRepoClose : kOtherClose);
}

// Returns an empty string if nothing is left to say after grounding, which sayGist takes as no
// gist yet. dropped is added to, not reset, so the count runs across the whole tour.
std::string groundGist(const Material& m, std::string_view raw, int& dropped) {
  std::set<std::string, std::less<>> known;
  for (const Fact& f : m.Facts) known.insert(f.ID);
  for (const auto& u : m.Units) known.insert(u->ID);
  auto [grounded, unknown] = catchup::groundLine(raw, [&](std::string_view id) { return known.contains(id); });
  dropped += static_cast<int>(unknown.size());
  std::string text = base::TrimSpace(catchup::SplitMarkers(grounded).first);
  if (text.empty()) return "";
  return limitWords(text, kGistWords);
}

// Rewrites the model's chapter ids into the tour's. If its g1 kept no units, ids holds g2 to g1
// and g3 to g2; building the output in one pass keeps a marker already rewritten to g2 from being
// rewritten again to g1.
std::string groundMap(std::string_view raw, const ChapterIDs& ids, int& dropped) {
  auto [grounded, unknown] = catchup::groundLine(raw, [&](std::string_view id) { return ids.contains(id); });
  dropped += static_cast<int>(unknown.size());
  const RE2& re = catchup::patterns().markerRe;
  std::string out;
  // The matches are views into grounded, and positions come from pointer differences, so grounded
  // must stay unchanged until the loop ends.
  re2::StringPiece whole(grounded.data(), grounded.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos < grounded.size() && re.Match(whole, pos, grounded.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t at = static_cast<std::size_t>(groups[0].data() - grounded.data());
    out.append(grounded, pos, at - pos);
    const std::string id = base::TrimSpace(std::string_view(groups[1].data(), groups[1].size()));
    auto found = ids.find(id);
    out += "[[" + (found != ids.end() ? found->second : id) + "]]";
    pos = at + groups[0].size();
  }
  std::string_view rest = std::string_view(grounded).substr(std::min(pos, grounded.size()));
  out.append(rest);
  return base::TrimSpace(limitWords(out, kMapWords));
}

std::shared_ptr<Stop> detailCopy(const Stop& st) {
  auto copy = std::make_shared<Stop>(st);
  // Definitions are emptied on the copy only; the stop kept in the tour still has its own.
  copy->Definitions.clear();
  return copy;
}

void Tour::addStop(Stop st) {
  std::lock_guard lock(mu.m);
  // The number is settled under the lock from the current count, replacing whatever st.N held, so
  // numbers run 1, 2, 3 with no gaps.
  st.N = static_cast<int>(Stops.size()) + 1;
  for (Chapter& c : Chapters) {
    if (c.ID == st.Chapter) c.Stops.push_back(st.N);
  }
  Stops.push_back(std::move(st));
}

base::Result<std::string> Planner::complete(const base::Context& ctx, const std::string& system,
                                            const std::string& input, const std::string& call,
                                            const catchup::ChunkFunc& on_chunk) const {
  if (!Model) return std::unexpected(base::Error("no model"));
  if (on_chunk) {
    // A model that cannot stream never calls on_chunk and just returns the whole reply, so callers
    // have to read the returned text too.
    if (auto* streamer = dynamic_cast<catchup::Streamer*>(Model.get())) {
      return streamer->CompleteStream(ctx, system, input, call, on_chunk);
    }
  }
  return Model->Complete(ctx, system, input, call);
}

// With no model, complete fails both times and the tour comes from the material alone. Beats reach
// emit while this runs; the tour itself is returned at the end, after the close.
std::shared_ptr<Tour> Planner::Plan(const base::Context& ctx, const Material& m, const Budget& b,
                                    const BeatFunc& emit) const {
  const base::SteadyTime start = base::SteadyNow();
  auto since = [&start] { return base::SteadyNow() - start; };
  auto tour = std::make_shared<Tour>();
  tour->Subject = m.Subject;
  tour->Title = m.Title;
  tour->Stats = m.Stats;
  tour->URL = m.URL;
  tour->Budget = b;
  tour->Lines = m.Lines;
  tour->Big = m.Lines >= 1000;
  tour->Missing = m.Missing;
  const std::string& name = m.Subject.Name;

  // The beat is stored under the lock and emitted after it is released, so emit may take its time
  // without holding the tour's mutex. An empty emit is allowed.
  auto record = [&](Beat beat) {
    {
      std::lock_guard lock(tour->mu.m);
      tour->Beats.push_back(beat);
    }
    if (emit) emit(beat);
  };
  auto gistBeat = [&](const std::string& text) {
    Beat beat;
    beat.Kind = "gist";
    beat.Say = text;
    beat.Scene = openingScene(m);
    record(std::move(beat));
  };

  // The gist, said once: during the outline stream or from the whole reply.
  std::mutex gistMu;
  // gistSaid ends all further tries; gistTried only stops the same text from being grounded twice
  // in a row, so a different gist can still succeed after one that came to nothing.
  bool gistSaid = false;
  std::string gistTried;
  auto sayGist = [&](const std::string& raw) {
    std::lock_guard lock(gistMu);
    // A text grounds the same way every time: the stream hands the same
    // closed gist again with every chunk, and its dropped ids count once.
    if (gistSaid || raw == gistTried) return;
    gistTried = raw;
    std::string gist = groundGist(m, raw, tour->Dropped);
    if (gist.empty()) return;
    gistSaid = true;
    tour->Gist = gist;
    tour->Timing.FirstGist = since();
    gistBeat(gist);
  };

  // The outline.
  std::optional<modelOutline> outline;
  {
    base::Context octx = ctx.WithTimeout(kOutlineLimit);
    // Each chunk brings the reply so far, so the gist can be said as soon as its string closes,
    // before the chapters are written.
    base::Result<std::string> reply =
        complete(octx, kOutlinePrompt, outlineInput(m, b), "walkthrough outline", [&](const std::string& so_far) {
          if (std::optional<std::string> g = partialGist(so_far)) sayGist(*g);
        });
    octx.Cancel();
    tour->Timing.Outline = since();
    std::optional<base::Error> failure;
    if (reply) {
      base::Result<modelOutline> parsed = json::Decode<modelOutline>(jsonObject(*reply));
      if (parsed) {
        outline = std::move(*parsed);
        // Covers a model that did not stream; if the gist was already said, this call returns at
        // once.
        sayGist(outline->Gist);
      } else {
        failure = parsed.error();
      }
    } else {
      failure = reply.error();
    }
    // A gist already said stays as it is. A failure here leaves outline empty, so the chapters
    // below come from the suggested groups.
    if (failure) {
      logf("walk: %s: the outline failed, planning from the evidence alone: %v", name, *failure);
      tour->Fallback = true;
    }
  }
  // Also reached when the outline parsed but its gist came to nothing; its chapters are still used
  // then.
  if (!gistSaid) {
    tour->Fallback = true;
    tour->Gist = plainGist(m);
    tour->Timing.FirstGist = since();
    gistBeat(tour->Gist);
  }

  // Chapters and the map.
  Chapters chapters = chaptersFrom(m, outline ? &*outline : nullptr);
  tour->Dropped += chapters.dropped;
  {
    std::lock_guard lock(tour->mu.m);
    // A copy: addStop later adds stop numbers to the tour's chapters, while chapters.list is left
    // as it is and goes on serving the stops call and the grounding.
    tour->Chapters = chapters.list;
  }
  std::string grounded = outline ? groundMap(outline->Map, chapters.ids, tour->Dropped) : "";
  // Markers are split off after the count sentence is joined on, so the marks are worked out on
  // the same text that is said. If grounding leaves the map empty, plainMap takes its place.
  auto [mapText, mapMarks] = catchup::SplitMarkers(
      base::TrimSpace(countSentence(m, chapters.list) + " " + (grounded.empty() ? plainMap(chapters.list) : grounded)));
  tour->Map = mapText;
  {
    Beat beat;
    beat.Kind = "map";
    beat.Say = mapText;
    beat.Scene = mapScene(m, *tour, mapMarks);
    beat.Chapters = chapters.list;
    record(std::move(beat));
  }

  // The stops, each said as soon as its object is complete and grounded.
  std::mutex stopsMu;
  // How many objects have been dealt with. Each chunk gives the list from its start, so this is
  // what keeps earlier stops from being taken again.
  std::size_t taken = 0;
  std::set<std::string, std::less<>> said;
  auto stopBeat = [&](const Stop& st, const char* kind) {
    Beat beat;
    beat.Kind = kind;
    beat.Stop = st.N;
    beat.Chapter = st.Chapter;
    beat.Scene = stopScene(m, *tour, st);
    beat.Detail = detailCopy(st);
    return beat;
  };
  auto addAndSay = [&](Stop st) {
    // addStop gives the final number, so the stop is read back from the tour before its beat is
    // built.
    tour->addStop(std::move(st));
    Stop added;
    {
      std::lock_guard lock(tour->mu.m);
      added = tour->Stops.back();
    }
    if (added.N == 1) tour->Timing.FirstStop = since();
    Beat beat = stopBeat(added, "stop");
    beat.Say = added.Say;
    record(std::move(beat));
  };
  // Takes the tour's mutex itself, so it must not be called while that lock is held: std::mutex
  // cannot be locked twice by one thread.
  auto stopCount = [&] {
    std::lock_guard lock(tour->mu.m);
    return static_cast<int>(tour->Stops.size());
  };
  auto takeStops = [&](const std::vector<std::string>& objects) {
    std::lock_guard lock(stopsMu);
    // The continues below still advance taken, so a stop that is malformed, over budget,
    // ungrounded or repeated is passed over for good.
    for (; taken < objects.size(); ++taken) {
      base::Result<modelStop> ms = json::Decode<modelStop>(objects[taken]);
      if (!ms) continue;
      if (stopCount() >= b.Stops()) continue;
      Grounded g = groundStop(m, chapters.list, *ms, stopCount() + 1);
      tour->Dropped += g.count;
      if (!g.ok) {
        logf("walk: %s: a stop on %q lines %d-%d was not said: it points at nothing it was given", name, ms->Snippet,
             ms->From, ms->To);
        continue;
      }
      if (!g.stop.Dropped.empty()) logf("walk: %s: stop %d: took out %q", name, g.stop.N, g.stop.Dropped);
      // Two stops are the same if snippet, range and use of a picture all match; x3:79-122:false
      // and x3:79-122:true may both be said.
      const std::string key = g.stop.Snippet + ":" + std::to_string(g.stop.From) + "-" + std::to_string(g.stop.To) +
                              ":" + (g.stop.Visual ? "true" : "false");
      if (!said.insert(key).second) continue;
      addAndSay(std::move(g.stop));
    }
  };

  const base::SteadyTime stopsStart = base::SteadyNow();
  base::Context sctx = ctx.WithTimeout(kStopsLimit);
  base::Result<std::string> reply =
      complete(sctx, stopsPrompt(m, b), stopsInput(m, chapters.list, b), "walkthrough stops",
               [&](const std::string& so_far) { takeStops(catchup::CompleteObjects(so_far, "stops")); });
  sctx.Cancel();
  // Picks up what the stream did not deliver, which is all of it for a model without streaming.
  if (reply) takeStops(catchup::CompleteObjects(*reply, "stops"));
  tour->Timing.Stops = base::SteadyNow() - stopsStart;
  const std::string text = reply ? *reply : std::string();
  logf("walk: %s: stops written in %s, %d characters, starting %q", name, roundedMs(tour->Timing.Stops),
       static_cast<long long>(text.size()), clip(text, 160));

  // Only a tour with no stops falls back. If the call failed after two were said, those two stand
  // and no plain ones are added.
  if (stopCount() == 0) {
    logf("walk: %s: no stops from the model (%v), touring from the evidence alone", name,
         reply ? std::string("<nil>") : reply.error().Message());
    tour->Fallback = true;
    for (Stop& st : plainStops(m, chapters.list, b)) addAndSay(std::move(st));
  }

  // The close.
  std::optional<modelClose> close;
  // The close is read from a finished reply only; after a failed call, or without a usable close,
  // the tour ends on the fixed sentence below.
  if (reply) {
    if (base::Result<json::Value> obj = json::Parse(jsonObject(*reply)); obj && obj->is_object()) {
      if (auto member = obj->find("close"); member != obj->end()) {
        if (base::Result<modelClose> mc = json::DecodeValue<modelClose>(*member)) close = std::move(*mc);
      }
    }
  }
  GroundedClose gc;
  if (close) {
    gc = groundClose(m, chapters.list, b, *close, stopCount() + 1);
    tour->Dropped += gc.count;
  }
  tour->Close = gc.say.empty() ? std::string("That's the tour.") : gc.say;
  if (gc.stop) {
    // The closing stop is not held to the budget here, so a tour of 7 stops can end with number 8.
    tour->addStop(std::move(*gc.stop));
    Stop added;
    {
      std::lock_guard lock(tour->mu.m);
      added = tour->Stops.back();
    }
    Beat beat = stopBeat(added, "close");
    beat.Say = tour->Close;
    record(std::move(beat));
  } else {
    Beat beat;
    beat.Kind = "close";
    beat.Say = tour->Close;
    record(std::move(beat));
  }
  tour->Timing.Total = since();
  return tour;
}

}  // namespace pellora::walk
