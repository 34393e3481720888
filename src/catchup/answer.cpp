/*
 * Writes answers and their parts as JSON and reads them back, and works on the two kinds of text a
 * model gives: spoken lines, and a reply that is still arriving. SplitMarkers cuts the [[id]]
 * markers out of a line and gives each the index of a spoken word, which holds because it counts
 * words the way cleanSpoken joins them. wordMarks makes marks of the same form by matching spoken
 * words against item names. The reply scanners walk the bytes while tracking strings and braces,
 * so an object's text is available once its closing brace is in.
 */
#include "catchup/answer.h"

#include "base/format.h"
#include "base/strings.h"
#include "catchup/patterns.h"
#include "json/record.h"

namespace pellora::catchup {

void to_json(json::Value& j, const Tag& v) {
  json::Writer w(j);
  w.Always("text", v.Text);
  w.OmitEmpty("tone", v.Tone);
}
void from_json(json::Reader& r, Tag& v) {
  r.Read("text", v.Text);
  r.Read("tone", v.Tone);
}

void to_json(json::Value& j, const Item& v) {
  json::Writer w(j);
  w.OmitEmpty("rank", v.Rank);
  w.Always("evidence", v.Evidence);
  w.OmitEmpty("label", v.Label);
  w.OmitEmpty("why", v.Why);
  w.OmitEmpty("needs_you", v.NeedsYou);
  w.OmitEmpty("project", v.Project);
  w.OmitEmpty("tags", v.Tags);
}
void from_json(json::Reader& r, Item& v) {
  r.Read("rank", v.Rank);
  r.Read("evidence", v.Evidence);
  r.Read("label", v.Label);
  r.Read("why", v.Why);
  r.Read("needs_you", v.NeedsYou);
  r.Read("project", v.Project);
  r.Read("tags", v.Tags);
}

void to_json(json::Value& j, const Beat& v) {
  json::Writer w(j);
  w.Always("kind", v.Kind);
  w.Always("say", v.Say);
  // An empty object or array counts as no scene and leaves the key out, just as null does.
  if (!v.Scene.is_null() && !v.Scene.empty()) w.Always("scene", v.Scene);
  w.OmitEmpty("items", v.Items);
}
void from_json(json::Reader& r, Beat& v) {
  r.Read("kind", v.Kind);
  r.Read("say", v.Say);
  r.Read("scene", v.Scene);
  r.Read("items", v.Items);
}

void to_json(json::Value& j, const Answer& v) {
  json::Writer w(j);
  w.Always("kind", v.Kind);
  w.OmitEmpty("project", v.Project);
  w.Always("beats", v.Beats);
  w.OmitEmpty("suggestions", v.Suggestions);
  // Both times are nanosecond counts, so 3 ms is written as 3000000, and they are written even
  // when zero.
  w.Always("gather_ns", v.Gather);
  w.Always("compose_ns", v.Compose);
  w.OmitEmpty("cached", v.Cached);
  w.OmitEmpty("fallback", v.Fallback);
  w.OmitEmpty("dropped", v.Dropped);
}
void from_json(json::Reader& r, Answer& v) {
  r.Read("kind", v.Kind);
  r.Read("project", v.Project);
  r.Read("beats", v.Beats);
  r.Read("suggestions", v.Suggestions);
  r.Read("gather_ns", v.Gather);
  r.Read("compose_ns", v.Compose);
  r.Read("cached", v.Cached);
  r.Read("fallback", v.Fallback);
  r.Read("dropped", v.Dropped);
}

void from_json(json::Reader& r, ModelBeatItem& v) {
  r.Read("id", v.ID);
  r.Read("label", v.Label);
  r.Read("why", v.Why);
  r.Read("needs_you", v.NeedsYou);
}
void from_json(json::Reader& r, modelBeat& v) {
  r.Read("kind", v.Kind);
  r.Read("say", v.Say);
  r.Read("excerpt", v.Excerpt);
  r.Read("items", v.Items);
}

// Beats that are blank after trimming are skipped, so they add no second blank to the joined text.
// An unset list gives an empty string.
std::string Answer::Spoken() const {
  std::vector<std::string> said;
  if (Beats) {
    for (const Beat& beat : *Beats) {
      std::string say = base::TrimSpace(beat.Say);
      if (!say.empty()) said.push_back(std::move(say));
    }
  }
  return base::Join(said, " ");
}

// White space goes first, so the pattern has a single blank to take away: "word  , and  ." becomes
// "word , and ." and then "word, and.". A change to this joining must also be made to the word
// count in SplitMarkers, or marks point at the wrong words.
std::string cleanSpoken(std::string_view text) {
  std::string out = base::Join(base::Fields(text), " ");
  RE2::GlobalReplace(&out, patterns().spaceBeforePunctRe, "\\1");
  return out;
}

std::pair<std::string, std::vector<Mark>> SplitMarkers(std::string_view text) {
  const RE2& marker = patterns().markerRe;
  std::vector<Mark> marks;
  std::string replaced;  // the text so far with every marker made one blank
  // The words of cleanSpoken(replaced), counted piece by piece as the text
  // grows (each marker's blank ends a word): cleanSpoken takes away the
  // blank before , . ; : ! ? which joins a word starting with one of them
  // to the word before it.
  int words = 0;
  const auto count = [&words](std::string_view piece) {
    for (const std::string& w : base::Fields(piece)) {
      // Punctuation at the very start has no word to join and counts as one itself: ", [[a:1]]x"
      // puts its mark at word 1.
      if (words == 0 || std::string_view(",.;:!?").find(w.front()) == std::string_view::npos) ++words;
    }
  };
  std::size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() &&
         marker.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    // Match is given the whole text and a start offset, so the groups point into text and this
    // difference is an offset from its beginning.
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    replaced.append(text.substr(pos, start - pos));
    count(text.substr(pos, start - pos));
    // The number of words before the marker is also the index of the word after it. A marker
    // holding just blanks gives a mark with an empty id.
    marks.push_back(Mark{base::TrimSpace(std::string_view(groups[1].data(), groups[1].size())), words});
    replaced.push_back(' ');
    pos = start + groups[0].size();
  }
  // The tail after the last marker is not counted, since no mark follows it.
  replaced.append(text.substr(std::min(pos, text.size())));
  std::string spoken = cleanSpoken(replaced);
  const int n = static_cast<int>(base::Fields(spoken).size());
  for (Mark& m : marks) {
    // A marker after the last word would point past the end. "Then [[pr:399]]thumbnails for photos
    // [[issue:344]]." has 4 words, so the second mark moves from 4 to 3. With no words at all the
    // index is 0.
    if (m.Word >= n) m.Word = n > 0 ? n - 1 : 0;
  }
  return {std::move(spoken), std::move(marks)};
}

// The order is fixed: the kind's tag, then "bug", then "needs you". A kind not listed, such as
// "commit", gets no tag of its own.
std::vector<Tag> itemTags(const Evidence& evidence, bool needs_you, std::string_view tone) {
  std::vector<Tag> tags;
  const std::string& kind = evidence.Kind;
  if (kind == "pr") {
    tags.push_back({base::Sprintf("PR #%d", evidence.Number), "accent"});
  } else if (kind == "ci") {
    tags.push_back({"CI failing", "red"});
  } else if (kind == "wip") {
    tags.push_back({"uncommitted", "amber"});
  } else if (kind == "issue") {
    tags.push_back({base::Sprintf("issue #%d", evidence.Number), ""});
  } else if (kind == "stash") {
    tags.push_back({"stash", "amber"});
  } else if (kind == "branch") {
    tags.push_back({"branch", ""});
  } else if (kind == "session") {
    tags.push_back({"session", ""});
  }
  if (tone == "red" && kind == "issue") tags.push_back({"bug", "red"});
  if (needs_you) tags.push_back({"needs you", "amber"});
  return tags;
}

namespace {

constexpr std::string_view kWordPunct = ".,;:!?'\"()";
// The "#" comes off names but stays on spoken words.
constexpr std::string_view kNamePunct = ".,;:!?'\"()#";

bool namesItem(const std::string& word, const std::set<std::string, std::less<>>& names) {
  // A spoken word that was all punctuation is empty after trimming, and back() needs at least one
  // character.
  if (word.empty()) return false;
  if (names.count(word) != 0) return true;
  if (word.back() == 's' && names.count(std::string_view(word).substr(0, word.size() - 1)) != 0) return true;
  return names.count(word + "s") != 0;
}

}  // namespace

// Each search starts after the previous hit, so the word indexes rise and no word serves two
// items. An item that is not found gets no mark and leaves the starting point where it was.
std::vector<Mark> wordMarks(std::string_view spoken, const std::vector<Item>& items) {
  std::vector<std::string> words = base::Fields(base::ToLower(spoken));
  // Words trimmed to nothing stay in the list, so an index here is still an index into the spoken
  // text.
  for (std::string& w : words) w = base::Trim(w, kWordPunct);
  std::vector<Mark> marks;
  std::size_t from = 0;
  for (const Item& item : items) {
    std::set<std::string, std::less<>> names;
    for (const std::string& raw : base::Fields(base::ToLower(item.Label + " " + item.Evidence.Title))) {
      std::string w = base::Trim(raw, kNamePunct);
      // Words under five bytes and stop words are too general to name an item: "Fix login flow" is
      // named by "login" alone.
      if (w.size() >= 5 && patterns().itemStopWords.count(w) == 0) names.insert(std::move(w));
    }
    for (std::size_t j = from; j < words.size(); ++j) {
      if (namesItem(words[j], names)) {
        marks.push_back(Mark{item.Evidence.ID, static_cast<int>(j)});
        from = j + 1;
        break;
      }
    }
  }
  return marks;
}

std::vector<std::string> completeBeats(std::string_view reply) {
  std::vector<std::string> out;
  const std::size_t key = reply.find("\"beats\"");
  if (key == std::string_view::npos) return out;
  const std::size_t open = reply.find('[', key);
  if (open == std::string_view::npos) return out;
  bool in_string = false, escaped = false;
  int depth = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = open + 1; i < reply.size(); ++i) {
    const char c = reply[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '}') {
      // Just the brace that closes an outermost object completes a text. Nested objects stay
      // inside it, and one still open when the reply ends is left out.
      if (depth == 1 && start != std::string_view::npos) {
        out.emplace_back(reply.substr(start, i - start + 1));
        start = std::string_view::npos;
      }
      --depth;
    } else if (c == ']' && depth == 0) {
      break;
    }
  }
  return out;
}

std::vector<std::string> CompleteObjects(std::string_view reply, std::string_view key) {
  ObjectScanner scanner(key);
  return scanner.Feed(reply);
}

// Each reply must begin with the one given before, as the scan resumes at seen_. The result holds
// all objects found so far, not just the new ones, and refers to the scanner's own list, which
// later calls change.
const std::vector<std::string>& ObjectScanner::Feed(std::string_view reply) {
  // The constructor adds the quotes again, so they are cut off here. It copies the key before the
  // assignment replaces quoted_.
  if (reply.size() < seen_) *this = ObjectScanner(std::string_view(quoted_).substr(1, quoted_.size() - 2));
  std::size_t i = seen_;
  if (key_ == std::string::npos) {
    // The key may straddle the last chunk's end.
    const std::size_t from = seen_ >= quoted_.size() ? seen_ - quoted_.size() + 1 : 0;
    // Backing up one byte less than the quoted key is enough: with a 7-byte key and 20 bytes seen,
    // the search starts at 14.
    key_ = reply.find(quoted_, from);
    if (key_ == std::string_view::npos) {
      seen_ = reply.size();
      return found_;
    }
    i = key_ + quoted_.size();
  }
  if (!open_) {
    const std::size_t open = reply.find('[', std::max(i, key_ + quoted_.size()));
    if (open == std::string_view::npos) {
      seen_ = reply.size();
      return found_;
    }
    open_ = true;
    i = open + 1;
  }
  // String, escape and depth state live in members, so a call may end in the middle of a string or
  // right after a backslash.
  for (; i < reply.size() && !closed_; ++i) {
    const char c = reply[i];
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      if (depth_ == 0) start_ = i;
      ++depth_;
    } else if (c == '}') {
      if (depth_ == 1 && start_ != std::string::npos) {
        // start_ is an offset into the whole reply, so an object that arrived over several calls
        // can still be cut out in one piece.
        found_.emplace_back(reply.substr(start_, i - start_ + 1));
        start_ = std::string::npos;
      }
      --depth_;
    } else if (c == ']' && depth_ == 0) {
      closed_ = true;
    }
  }
  // Once the array closes, i stops short of the end. seen_ must still be the full length, because
  // a shorter reply is recognised by comparing with it.
  seen_ = std::max(i, reply.size());
  return found_;
}

}  // namespace pellora::catchup
