// The model roles the daemon holds, one interface each with one operation,
// and the plain records they take and give. brief::ClaudeCLI implements every
// role; the daemon keeps each role behind its interface, so tests put fakes
// in their place. Records are plain values, safe to copy between threads;
// implementations must tolerate calls from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellora::brief {

// One finished agent turn as the model is given it. The daemon fills it from
// the transcript's turn: the steps in `Did` in order, `Answer` the agent's
// raw closing text.
struct Turn {
  std::string Project;  // carried for the caller; not part of the prompt
  std::string Session;  // carried for the caller; not part of the prompt
  std::string Ask;      // what the user asked in this turn
  std::string Answer;   // the agent's final answer, its sign-off
  std::vector<std::string> Did;  // what the session did, one entry a step
  bool Failed = false;           // something in the turn failed

  // The briefing prompt for this turn within a budget of `max` bytes.
  std::string Compose(int max) const;
};

// One waiting briefing of a digest.
struct DigestItem {
  std::string SessionID;  // carried for the caller
  std::string TurnID;     // carried for the caller
  std::string Project;
  std::string Session;  // the session's display name
  std::string Text;     // the briefing as it would have been spoken
  bool NeedsInput = false;
  base::Duration Age{0};  // how long ago the briefing arrived
};

// The briefings to fold into one digest, in the order they are presented.
struct DigestInput {
  std::vector<DigestItem> Items;

  // The digest prompt within a budget of `max` bytes.
  std::string Compose(int max) const;
};

// A spoken follow-up question about a turn that was already briefed.
struct ExplainInput {
  std::string Session;   // the session's display name
  std::string Project;
  std::string Briefing;  // what the user was told at the time
  std::string Question;  // what the user asks now
  brief::Turn Turn;      // the full record of the turn

  // The follow-up prompt within a budget of `max` bytes.
  std::string Compose(int max) const;
};

// A request to label one waiting briefing.
struct SortInput {
  std::string Session;  // the session's spoken name; may be empty
  std::string Project;
  std::string Text;                // the briefing as spoken
  std::vector<std::string> Kinds;  // the kinds offered, in order
  bool WantShort = false;          // whether a short spoken version is wanted
  int ShortWords = 0;              // the most words the short version may have

  // The labelling prompt.
  std::string Compose() const;
};

// The model's label of a briefing.
struct SortResult {
  std::string Kind;
  std::string Quote;
  std::string Gist;
  std::string Short;
};

// What the pictogram noun is chosen from.
struct NounInput {
  std::string Project;             // the project's folder name
  std::string Readme;              // the start of its README; may be empty
  std::vector<std::string> Avoid;  // nouns other projects already use

  // The noun prompt.
  std::string Compose() const;
};

// One session that a routing plan may aim at.
struct RouteCandidate {
  std::string SessionID;
  std::string Name;
  std::string Project;
  std::string Cwd;
  std::string Briefing;  // its last briefing or answer
  bool InContext = false;  // covered by what was spoken last
  bool Live = false;       // its agent still runs
  bool NeedsInput = false;
  base::Duration LastActive{0};  // since it was last seen; zero when never
  std::string Host;              // empty for this machine
};

// One line of the recent conversation with the persona.
struct FeedLine {
  base::Duration Ago{0};
  std::string Who;  // a short speaker label, such as "they said"
  std::string Text;
};

// One routing request: what the user said and what it may be aimed at.
struct RouteInput {
  std::string Utterance;
  std::string Kind;  // "digest" after a rollup; else one briefing
  std::vector<RouteCandidate> Candidates;
  std::vector<FeedLine> Recent;  // oldest first
  std::string Held;              // read-back of a plan waiting for a yes
  std::string Correction;        // why the previous answer was refused
  int Images = 0;
  std::vector<std::string> Projects;
  std::string CatchUp;
  std::string Flow;

  // The routing prompt, the utterance clipped to `max` bytes.
  std::string Compose(int max) const;
};

// One thing the user wants, aimed at one session.
struct Intent {
  std::string Kind;
  std::string SessionID;
  std::string Project;
  std::string Harness;
  int Item = 0;
  std::string Text;
  bool Named = false;
  std::string Say;
  bool Ambiguous = false;
  std::vector<std::string> Options;
  std::string Undeliverable;  // why it cannot be carried out; never on the wire
};

// The routing model's answer: the intents in the order it gave them.
struct Plan {
  std::vector<Intent> Intents;

  // Whether a clear, deliverable send is in it: it goes out only after a yes.
  bool NeedsConfirmation() const;
  // One sentence per intent the plan leaves out (unclear or undeliverable),
  // naming sessions through `nameOf`.
  std::vector<std::string> Dropped(const std::function<std::string(const std::string&)>& nameOf) const;
};

// Every operation blocks until its model call has ended and fails, with an
// empty result, when the call failed or the context ended.

// Writes the spoken briefing of a finished turn.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual base::Result<std::string> Summarize(const base::Context& ctx, const Turn& turn) = 0;
};

// Folds the waiting briefings into one spoken digest.
class Digester {
 public:
  virtual ~Digester() = default;
  virtual base::Result<std::string> Digest(const base::Context& ctx, const DigestInput& input) = 0;
};

// Rewrites a briefing short enough for Siri to read aloud.
class Shortener {
 public:
  virtual ~Shortener() = default;
  virtual base::Result<std::string> Shorten(const base::Context& ctx, const std::string& briefing) = 0;
};

// Labels a waiting briefing.
class Sorter {
 public:
  virtual ~Sorter() = default;
  virtual base::Result<SortResult> Sort(const base::Context& ctx, const SortInput& input) = 0;
};

// Turns what the user said into a plan of intents.
class Router {
 public:
  virtual ~Router() = default;
  virtual base::Result<Plan> Route(const base::Context& ctx, const RouteInput& input) = 0;
};

// Answers a follow-up question about a briefed turn.
class Explainer {
 public:
  virtual ~Explainer() = default;
  virtual base::Result<std::string> Explain(const base::Context& ctx, const ExplainInput& input) = 0;
};

// Picks the noun a project's pictogram is drawn from.
class NounPicker {
 public:
  virtual ~NounPicker() = default;
  virtual base::Result<std::string> Noun(const base::Context& ctx, const NounInput& input) = 0;
};

}  // namespace pellora::brief
