// Reading a spoken or typed yes or no: the daemon's one reader of a reply
// to a yes/no question (the held plan's, clearing by voice, the rollup's).
#include "base/strings.h"
#include "daemon/core/tables.h"
#include "daemon/routing/classify_reply_words.h"
#include "daemon/routing/routing.h"

namespace pellora::daemon {

namespace {

// Inclusive limit: ten words are still read as a reply, eleven make it "other".
constexpr std::size_t kMostReplyWords = 10;

// Expects text already lower-cased. Each byte of a non-ASCII letter fails, so "café" gives the
// word "caf".
bool replyWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; }

}  // namespace

std::vector<std::string> replyWords(std::string_view text) {
  const std::string lower = base::ToLower(base::ReplaceAll(text, "\u2019", "'"));
  std::vector<std::string> words;
  std::string word;
  for (char c : lower) {
    if (replyWordByte(c)) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so the next word needs this clear.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string classifyReply(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (base::HasSuffix(base::TrimRight(trimmed, " .!,"), "?")) return "other";
  const std::vector<std::string> words = replyWords(trimmed);
  if (words.empty()) return "other";
  // With a blank at both ends, a phrase sought with its own blanks matches whole words only, even
  // the first or last.
  std::string padded = " " + base::Join(words, " ") + " ";
  if (padded == " go " || padded == " no ") return "unclear";
  if (words.size() > kMostReplyWords) return "other";
  const auto& vocabulary = tables().replyVocabulary;
  for (const auto& w : words) {
    if (!vocabulary.count(w)) return "other";
  }
  bool no = false, yes = false;
  for (auto phrase : replyNoPhrases) {
    const std::string padPhrase = " " + std::string(phrase) + " ";
    if (base::Contains(padded, padPhrase)) {
      // Taking the phrase out keeps its words from counting towards a yes phrase below; the blank
      // left behind keeps its neighbours apart.
      padded = base::ReplaceAll(padded, padPhrase, " ");
      no = true;
    }
  }
  for (auto phrase : replyYesPhrases) {
    if (base::Contains(padded, " " + std::string(phrase) + " ")) yes = true;
  }
  // A bare "no" left beside a yes contradicts it, so "no, go ahead" is unclear.
  if (yes && (no || base::Contains(padded, " no "))) return "unclear";
  if (yes) return "go";
  if (no) return "no";
  return "other";
}

}  // namespace pellora::daemon
