// Playback reports and the listener's place: the apps' reports move the
// place to the word, let the pump run on when a new part begins to be
// heard, hold the flow before a part that needs the user, and end it after
// its last part; where nothing reports, the place is reckoned from the clock
// against the line's word timings.
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "daemon/daemon.h"
#include "daemon/flows/flow.h"

namespace pellora::daemon {

namespace {

// Adds without wrapping around. Overflow needs both numbers on the same side of zero, so the sign
// of b alone tells which limit to return.
std::int64_t saturatedAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}


bool endsSentence(const std::string& word) {
  const char last = word.back();
  return last == '.' || last == '?' || last == '!';
}

}  // namespace

// Counts the sentence ends among the words before `word`, so the first sentence is 0. In "Hi
// there. Go on." word 1 gives 0 and word 2 gives 1.
std::int64_t sentenceAt(std::string_view text, std::int64_t word) {
  const std::vector<std::string> words = base::Fields(text);
  const auto upto = std::min<std::int64_t>(word, static_cast<std::int64_t>(words.size()));
  std::int64_t sentence = 0;
  for (std::int64_t i = 0; i < upto; ++i) sentence += endsSentence(words[i]) ? 1 : 0;
  return sentence;
}

// Turns a word of one utterance into a word of its part: firstWord places it in the whole line,
// and the first `lead` words all stand for `from`. With firstWord 0, lead 3 and from 10, word 2
// gives 10 and word 5 gives 12.
std::int64_t partWord(const flowUtter& u, std::int64_t word) {
  const std::int64_t w = saturatedAdd(std::max<std::int64_t>(word, 0), u.firstWord);
  if (w < u.lead) return u.from;
  return saturatedAdd(w - u.lead, u.from);
}

// For a part outside the list, such as -1, just the part and the word are set. Otherwise the word
// is held at the part's word count, so a mark cannot point past the text.
protocol::FlowMark flowRegistry::markLocked(const flow& f, std::int64_t part, std::int64_t word) {
  protocol::FlowMark m;
  m.part = wireInt(part);
  m.word = wireInt(word);
  if (part >= 0 && part < static_cast<std::int64_t>(f.parts.size())) {
    const flowPart& p = f.parts[part];
    m.stop = wireInt(p.Stop);
    m.group = p.Group;
    const std::int64_t clamped = std::min<std::int64_t>(word, static_cast<std::int64_t>(base::Fields(p.Say).size()));
    m.word = wireInt(clamped);
    m.sentence = wireInt(sentenceAt(p.Say, clamped));
  }
  return m;
}

// Lines said outside the parts carry part -1 and leave the place alone. The frontier only grows
// here, and atSince restarts the clock that placeNowLocked reckons from.
void flowRegistry::flowHeardLocked(flow& f, const std::shared_ptr<flowUtter>& u, std::int64_t word) {
  if (u->part < 0) return;
  f.frontier = std::max(f.frontier, u->part);
  f.atUtter = u;
  f.atSince = base::SteadyNow();
  f.speaking = true;
  f.at = markLocked(f, u->part, partWord(*u, word));
}

// Holds once the last utterance of a part is done and the next part has HoldBefore. passHold
// stores a part number plus one, so after resumeFlow sets it to 4, part 3 plays without holding
// again.
bool flowRegistry::holdAfterLocked(flow& f, const flowUtter& u) {
  if (f.state != kFlowPlaying || f.gen != u.gen || u.part < 0 || !lastOfPartLocked(u)) return false;
  const std::int64_t k = u.part + 1;
  if (k >= static_cast<std::int64_t>(f.parts.size()) || !f.parts[k].HoldBefore || f.passHold == k + 1) return false;
  protocol::FlowMark start = markLocked(f, k, 0);
  f.state = kFlowHeld;
  f.bookmark = start;
  f.at = start;
  f.speaking = false;
  return true;
}

protocol::FlowMark flowRegistry::placeNowLocked(const flow& f) {
  const std::shared_ptr<flowUtter> u = f.atUtter.lock();
  // The clock is used only for a line counted heard without a report; otherwise the last stored
  // place stands.
  if (f.heardBy != "sent" || !f.speaking || !u || u->words.empty()) return f.at;
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(base::SteadyNow() - f.atSince).count();
  std::int64_t index = 0;
  for (std::size_t i = 0; i < u->words.size(); ++i) {
    // Takes the last word already begun: starts at 0, 300 and 700 ms with 500 ms gone give index
    // 1.
    if (u->words[i].start_ms <= t) index = static_cast<std::int64_t>(i);
  }
  return markLocked(f, u->part, partWord(*u, index));
}

void flowRegistry::handlePlayback(const std::shared_ptr<hubClient>& client, const protocol::Playback& p) {
  std::string uid = p.audio_id;
  if (uid.starts_with('a')) uid.erase(0, 1);

  flowRef f;
  std::shared_ptr<flowUtter> u;
  std::optional<std::pair<flowPart, std::int64_t>> heard;
  bool ends = false, holds = false, pump = false;
  {
    std::lock_guard lock(mu);
    auto it = utter.find(uid);
    if (it == utter.end()) return;
    u = it->second;
    f = u->f;
    // A late report from before a jump or resume must not move the new generation's place.
    if (f != cur || f->gen != u->gen || u->cancelled) return;
    u->reported = true;
    f->heardBy = "client";
    f->reportedAt = base::SteadyNow();
    const auto count = static_cast<std::int64_t>(f->parts.size());
    if (p.state == "playing") {
      const std::int64_t before = f->frontier;
      flowHeardLocked(*f, u, p.word);
      // Word reports within a part leave the frontier as it was, so they neither pump nor
      // broadcast.
      pump = f->frontier > before;
    } else if (p.state == "paused") {
      if (u->part >= 0) f->at = markLocked(*f, u->part, partWord(*u, p.word));
      f->speaking = false;
    } else if (p.state == "stopped") {
      f->speaking = false;
    } else if (p.state == "finished") {
      u->finished = true;
      f->speaking = false;
      const bool last = lastOfPartLocked(*u);
      if (u->part >= 0) {
        if (u->part < count && last) heard.emplace(f->parts[u->part], u->part);
        if (f->planned && u->part == count - 1 && last && f->state == kFlowPlaying) {
          ends = true;
        } else {
          // Skipped when another utterance has already become the one being heard, so the place
          // does not jump back.
          if (u->part != count - 1 && f->atUtter.lock() == u && last) f->at = markLocked(*f, u->part + 1, 0);
          holds = holdAfterLocked(*f, *u);
        }
      }
    }
  }
  if (heard && f->host) {
    if (auto* listener = As<flowHeard>(*f->host)) listener->partHeard(client, heard->first, heard->second);
  }
  if (ends) {
    endFlow(f, kFlowDone, "heard to the end");
  } else if (holds) {
    d.logf("flow: %s held before part %d, waiting to be carried on", f->id, u->part + 1);
    broadcastFlow(f);
  } else if (pump) {
    (void)d.background->Go([this, f] { pumpFlow(f); });
    broadcastFlow(f);
  }
}

}  // namespace pellora::daemon
