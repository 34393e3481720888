// Matching a noted gap against the things to learn: lower-cased words,
// stop words out, a four-suffix stemmer, and the Dice overlap of the word
// sets, with the user's expectation to confirm or to veto.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/call/learn.h"
#include "daemon/core/tables.h"
#include "walk/lookup.h"

namespace pellora::daemon {

namespace {

// Dice overlap is twice the shared count over the summed sizes: sets of 3 and 4 words sharing 2
// give 4/7, about 0.57. The single merge walk needs sorted lists without duplicates, which
// learnTokens delivers and learnContent keeps. An empty side gives 0.
double learnOverlap(const learnTokenSet& x, const learnTokenSet& y) {
  if (x.empty() || y.empty()) return 0;
  std::size_t both = 0;
  auto i = x.begin();
  auto j = y.begin();
  while (i != x.end() && j != y.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++both, ++i, ++j;
    }
  }
  return 2.0 * static_cast<double>(both) / static_cast<double>(x.size() + y.size());
}

// The tokens that are not generic request words.
learnTokenSet learnContent(const learnTokenSet& tokens) {
  const auto& verbs = tables().learnVerbs;
  learnTokenSet out;
  for (const auto& t : tokens) {
    if (!verbs.contains(t)) out.push_back(t);
  }
  return out;
}

}  // namespace

// One stemmer for the things to learn and the code lookup's described words.
std::string learnStem(std::string_view word) { return walk::stemWord(word); }

learnTokenSet learnTokens(std::string_view text) {
  const auto& stops = tables().learnStopWords;
  std::string lower = base::ToLower(text);
  learnTokenSet out;
  std::string word;
  auto end = [&] {
    // Stop words are looked up before stemming, so the table has to hold whole lower-cased words,
    // not stems.
    if (!word.empty() && !stops.contains(word)) out.push_back(learnStem(word));
    word.clear();
  };
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto [rune, size] = base::DecodeRune(rest);
    // At least one byte goes each round, so the loop ends even when the decoder reports size 0.
    rest.remove_prefix(size == 0 ? 1 : size);
    // An apostrophe is skipped without ending the word, so "don't" becomes "dont"; any other rune,
    // an accented letter included, ends it.
    if ((rune >= U'a' && rune <= U'z') || (rune >= U'0' && rune <= U'9')) {
      word.push_back(static_cast<char>(rune));
    } else if (rune != U'\'') {
      end();
    }
  }
  end();
  // Different words can share a stem, so duplicates can only be removed after stemming.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::shared_ptr<protocol::LearnEntry> learnMatch(const learnEntries& entries, std::string_view ability,
                                                 std::string_view expected) {
  learnTokenSet a = learnTokens(ability);
  if (a.empty()) return nullptr;
  learnTokenSet ac = learnContent(a);
  learnTokenSet w = learnTokens(expected);
  std::shared_ptr<protocol::LearnEntry> best;
  double bestScore = 0;
  for (const auto& e : entries) {
    learnTokenSet et = learnTokens(e->ability);
    learnTokenSet ec = learnContent(et);
    learnTokenSet s = learnTokens(e->expected);
    // -1 marks an expectation missing on either side, which can neither veto nor confirm; 0 means
    // both exist and share nothing.
    double agree = (w.empty() || s.empty()) ? -1 : learnOverlap(w, s);
    double score = 0;
    bool accepted = false;
    if (!ac.empty() && !ec.empty()) {
      double c = learnOverlap(ac, ec);
      if (c >= 0.99) {
        double whole = learnOverlap(a, et);
        // Equal content words are still refused when the expectations barely meet and the full
        // wording differs: agree 0.1 with whole 0.7 is out, with whole 0.8 it is in.
        if (!(agree >= 0 && agree < 0.15 && whole < 0.75)) {
          accepted = true;
          score = 2 + whole;
        }
      } else if (c >= 0.5 && agree >= 0.5) {
        accepted = true;
        score = 1 + c + 0.5 * agree;
      }
    } else if (agree >= 0.6 && learnOverlap(a, et) != 0) {
      accepted = true;
      score = agree;
    }
    if (!accepted) continue;
    // Scores are at most 3 up to here, so an entry that is not dismissed outranks every dismissed
    // one.
    if (e->state != "dismissed") score += 10;
    if (score > bestScore) {
      best = e;
      bestScore = score;
    }
  }
  return best;
}

std::shared_ptr<protocol::LearnEntry> learnFind(const learnEntries& entries, std::string_view ref) {
  std::string want = base::TrimSpace(ref);
  if (want.empty()) return nullptr;
  for (const auto& e : entries) {
    if (e->id == want) return e;
  }
  learnEntries pending;
  for (const auto& e : entries) {
    if (e->state == "pending") pending.push_back(e);
  }
  // With no expectation agree is -1, so only the branch for c >= 0.99 can accept a pending entry.
  return learnMatch(pending, want, "");
}

}  // namespace pellora::daemon
