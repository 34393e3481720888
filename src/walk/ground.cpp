// Grounding a stop the model wrote in the code it was given: its snippet,
// chapter and line range, its markers checked and turned into highlights
// and phrases, its words cut to the limit.
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "catchup/patterns.h"
#include "catchup/text.h"
#include "json/record.h"
#include "walk/markers.h"
#include "walk/roles.h"
#include "walk/stops.h"

namespace pellora::walk {

void from_json(json::Reader& r, modelStop& v) {
  r.Read("chapter", v.Chapter);
  r.Read("snippet", v.Snippet);
  r.Read("from", v.From);
  r.Read("to", v.To);
  r.Read("title", v.Title);
  r.Read("say", v.Say);
  r.Read("deeper", v.Deeper);
  r.Read("visual", v.Visual);
}

void from_json(json::Reader& r, modelClose& v) {
  r.Read("say", v.Say);
  r.Read("snippet", v.Snippet);
  r.Read("from", v.From);
  r.Read("to", v.To);
}

namespace {

constexpr std::size_t kMaxHighlights = 40;
constexpr int kStopWords = 45;
constexpr int kDeeperWords = 70;
constexpr int kWindow = 44;

using KnownFn = std::function<bool(std::string_view)>;

const Snippet* snippetByID(const Material& m, std::string_view id) {
  for (const auto& s : m.Snippets) {
    if (s->ID == id) return s.get();
  }
  return nullptr;
}

bool factKnown(const Material& m, std::string_view id) {
  return std::any_of(m.Facts.begin(), m.Facts.end(), [&](const Fact& f) { return f.ID == id; });
}

// The known-id test of a stop over its snippet and picture; `longWords`
// holds the long word marker ids of the text being grounded.
bool stopKnows(const Material& m, const Snippet& sn, const Visual* picture,
               const std::map<std::string, std::string, std::less<>>& longWords, std::string_view id) {
  int a = 0, b = 0;
  if (lineMarker(id, a, b)) return sn.Has(a) && sn.Has(b) && a != 0 && b != 0;
  if (longWords.contains(id)) return true;
  if (id.starts_with("w:")) {
    std::string_view rest = id.substr(2);
    if (base::TrimSpace(rest).empty()) return false;
    return std::any_of(sn.Rows.begin(), sn.Rows.end(),
                       [&](const Row& r) { return r.Kind != '-' && r.Text.find(rest) != std::string::npos; });
  }
  if (picture != nullptr) {
    for (const Message& x : picture->Messages) {
      if (x.ID == id) return true;
    }
    for (const Node& x : picture->Nodes) {
      if (x.ID == id) return true;
    }
    for (const Edge& x : picture->Edges) {
      if (x.ID == id) return true;
    }
  }
  return factKnown(m, id);
}

// A spoken text grounded in the snippet: its words and marks (long word
// ids turned back into "w:" ids); what was taken out goes to `dropped`.
std::pair<std::string, std::vector<catchup::Mark>> groundSpoken(const Material& m, const Snippet& sn,
                                                                const Visual* picture, std::string_view raw,
                                                                int limit, std::vector<std::string>& dropped) {
  WordMarked wm = wordMarkers(unspoken(raw), sn.Rows);
  dropped.insert(dropped.end(), wm.taken_out.begin(), wm.taken_out.end());
  auto [grounded, unknown] =
      catchup::groundLine(wm.text, [&](std::string_view id) { return stopKnows(m, sn, picture, wm.long_words, id); });
  dropped.insert(dropped.end(), unknown.begin(), unknown.end());
  auto [spoken, marks] = catchup::SplitMarkers(limitWords(grounded, limit));
  for (catchup::Mark& mk : marks) {
    if (auto found = wm.long_words.find(mk.ID); found != wm.long_words.end()) mk.ID = "w:" + found->second;
  }
  return {std::move(spoken), std::move(marks)};
}

}  // namespace

bool lineMarker(std::string_view id, int& first, int& second) {
  std::string a, b;
  if (!RE2::FullMatch(id, catchup::patterns().lineRangeRe, &a, &b)) return false;
  try {
    first = std::stoi(a);
    second = b.empty() ? first : std::stoi(b);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::vector<Row> rowsBetween(const std::vector<Row>& rows, int from, int to) {
  std::vector<Row> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (r.New != 0) {
      if (r.New >= from && r.New <= to) out.push_back(r);
      continue;
    }
    int next = 0, prev = 0;
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      if (rows[j].New != 0) {
        next = rows[j].New;
        break;
      }
    }
    for (std::size_t j = i; j-- > 0;) {
      if (rows[j].New != 0) {
        prev = rows[j].New;
        break;
      }
    }
    const bool inside = next != 0 && from < next && next <= to;
    const bool trailing = (next == 0 || next == from) && prev != 0 && from <= prev && prev <= to;
    const bool leading = next == from && prev == 0;
    if (inside || trailing || leading) out.push_back(r);
  }
  return out;
}

std::pair<std::vector<Highlight>, std::vector<Phrase>> highlights(const std::vector<Row>& rows,
                                                                   const std::vector<catchup::Mark>& marks,
                                                                   const Visual* picture) {
  std::vector<Highlight> hs;
  std::vector<Phrase> phrases;
  std::map<std::string, std::string, std::less<>> byKey;
  auto add = [&](int line, int span, const std::string& word) -> std::string {
    const std::string key = std::to_string(line) + "/" + std::to_string(span) + "/" + word;
    if (auto found = byKey.find(key); found != byKey.end()) return found->second;
    if (hs.size() >= kMaxHighlights) return "";
    std::string id = "h" + std::to_string(hs.size() + 1);
    hs.push_back(Highlight{id, line, span, word});
    byKey[key] = id;
    return id;
  };
  bool haveRange = false;
  int lo = 0, hi = 0;
  for (const catchup::Mark& mk : marks) {
    int a = 0, b = 0;
    if (lineMarker(mk.ID, a, b)) {
      const int first = std::min(a, b), last = std::max(a, b);
      if (std::string id = add(first, last - first + 1, ""); !id.empty()) phrases.push_back({mk.Word, id});
      haveRange = true;
      lo = first;
      hi = last;
      continue;
    }
    if (mk.ID.starts_with("w:")) {
      const std::string word = mk.ID.substr(2);
      const Row* inRange = nullptr;
      const Row* any = nullptr;
      for (const Row& r : rows) {
        if (r.Kind == '-' || r.Text.find(word) == std::string::npos) continue;
        if (any == nullptr) any = &r;
        if (haveRange && r.New >= lo && r.New <= hi) {
          inRange = &r;
          break;
        }
      }
      const Row* row = inRange != nullptr ? inRange : any;
      if (row == nullptr) continue;
      if (std::string id = add(row->New, 1, word); !id.empty()) phrases.push_back({mk.Word, id});
      continue;
    }
    if (picture != nullptr) phrases.push_back({mk.Word, mk.ID});
  }
  return {std::move(hs), std::move(phrases)};
}

int spokenWords(std::string_view text) {
  return static_cast<int>(base::Fields(catchup::SplitMarkers(text).first).size());
}

std::vector<bool> markerSpans(std::string_view text) {
  static const RE2 re(R"(\[\[[^\[\]]*\]\])");
  std::vector<bool> in(text.size(), false);
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const std::size_t at = static_cast<std::size_t>(match.data() - text.data());
    for (std::size_t i = at; i < at + match.size(); ++i) in[i] = true;
    pos = at + std::max<std::size_t>(match.size(), 1);
  }
  return in;
}

int lastOutside(std::string_view text, std::string_view chars, const std::vector<bool>& inMarker) {
  for (std::size_t i = text.size(); i-- > 0;) {
    if (chars.find(text[i]) != std::string_view::npos && !(i < inMarker.size() && inMarker[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string limitWords(std::string_view text, int max) {
  if (spokenWords(text) <= max) return std::string(text);
  std::vector<std::string> tokens = base::Fields(text);
  std::string cut;
  for (const std::string& t : tokens) {
    std::string next = cut.empty() ? t : cut + " " + t;
    if (spokenWords(next) > max) break;
    cut = std::move(next);
  }
  const std::vector<bool> in = markerSpans(cut);
  const int len = static_cast<int>(cut.size());
  const int p = lastOutside(cut, ".!?", in);
  if (p > len / 3) return cut.substr(0, p + 1);
  const int q = lastOutside(cut, ",;:", in);
  if (q > len / 2) {
    std::string head = cut.substr(0, q);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    return head + ".";
  }
  while (!cut.empty() && std::string_view(",;: ").find(cut.back()) != std::string_view::npos) cut.pop_back();
  return cut + ".";
}

Grounded groundStop(const Material& m, const std::vector<Chapter>& chapters, const modelStop& ms, int n) {
  Grounded out;
  const Snippet* sn = snippetByID(m, base::TrimSpace(ms.Snippet));
  std::shared_ptr<const Visual> picture;
  if (const std::string vid = base::TrimSpace(ms.Visual); !vid.empty()) {
    for (const auto& v : m.Visuals) {
      if (v->ID == vid) picture = v;
    }
    if (!picture) out.count = 1;
  }
  if (sn == nullptr && picture && !picture->Snippet.empty()) sn = snippetByID(m, picture->Snippet);
  auto drop = [&] {
    Grounded none;
    none.count = out.count + 1;
    return none;
  };
  if (sn == nullptr) return drop();
  const Chapter* chapter = nullptr;
  for (const Chapter& c : chapters) {
    if (std::find(c.Units.begin(), c.Units.end(), sn->Unit) != c.Units.end()) chapter = &c;
  }
  if (chapter != nullptr && chapter->Treatment == "skip") return drop();

  auto [first, last] = sn->Span();
  int lo = std::min(ms.From, ms.To), hi = std::max(ms.From, ms.To);
  int from = first, to = last;
  if (lo == 0 && hi == 0) {
  } else if (hi < first || lo > last) {
    ++out.count;
  } else {
    from = std::max(lo, first);
    to = std::min(hi, last);
  }

  Stop& st = out.stop;
  st.N = n;
  st.Kind = picture ? "visual" : sn->Diff ? "diff" : "code";
  st.Chapter = chapter != nullptr ? chapter->ID : "";
  st.Title = clip(catchup::oneLine(ms.Title), 40);
  st.Snippet = sn->ID;
  st.Path = sn->Path;
  st.Lang = sn->Lang;
  st.Status = sn->Status;
  st.Evidence = {sn->ID, sn->Unit, st.Chapter};
  st.Visual = picture;

  auto [say, marks] = groundSpoken(m, *sn, picture.get(), ms.Say, kStopWords, st.Dropped);
  if (base::TrimSpace(say).empty()) return drop();
  st.Say = say;

  int firstMarked = 0;
  bool anyLine = false;
  for (const catchup::Mark& mk : marks) {
    int a = 0, b = 0;
    if (!lineMarker(mk.ID, a, b)) continue;
    from = std::min({from, a, b});
    to = std::max({to, a, b});
    const int start = std::min(a, b);
    firstMarked = anyLine ? std::min(firstMarked, start) : start;
    anyLine = true;
  }
  if (to - from + 1 > kWindow) {
    if (firstMarked > from) from = std::max(from, firstMarked - 3);
    to = std::min(to, from + kWindow - 1);
  }
  st.From = from;
  st.To = to;
  st.Rows = rowsBetween(sn->Rows, from, to);

  std::tie(st.Highlights, st.Phrases) = highlights(st.Rows, marks, picture.get());
  if (picture) {
    st.Phrases = onPicture(st.Phrases, st.Highlights, *picture);
    if (st.Phrases.empty()) {
      st.Visual.reset();
      st.Kind = sn->Diff ? "diff" : "code";
      std::tie(st.Highlights, st.Phrases) = highlights(st.Rows, marks, nullptr);
    }
  }
  if (st.Phrases.empty() && !st.Visual) {
    int line = from, span = to - from + 1;
    if (sn->Diff) {
      int a = 0, z = 0;
      for (const Row& r : st.Rows) {
        if (r.Kind != '+') continue;
        if (a == 0) a = r.New;
        z = r.New;
      }
      if (a != 0) {
        line = a;
        span = z - a + 1;
      }
    }
    st.Highlights = {Highlight{"h1", line, span, ""}};
    st.Phrases = {Phrase{0, "h1"}};
  }
  std::set<std::string, std::less<>> facts;
  for (const catchup::Mark& mk : marks) {
    if (factKnown(m, mk.ID) && facts.insert(mk.ID).second) st.Evidence.push_back(mk.ID);
  }

  Drill drill;
  drill.Path = sn->Path;
  drill.Rows = sn->Rows;
  if (!base::TrimSpace(ms.Deeper).empty()) {
    auto [deeper, deepMarks] = groundSpoken(m, *sn, picture.get(), ms.Deeper, kDeeperWords, st.Dropped);
    if (!deeper.empty()) {
      drill.Say = deeper;
      std::tie(drill.Highlights, drill.Phrases) = highlights(sn->Rows, deepMarks, picture.get());
    }
  }
  st.Deeper = std::move(drill);
  out.count += static_cast<int>(st.Dropped.size());
  out.ok = true;
  return out;
}

GroundedClose groundClose(const Material& m, const std::vector<Chapter>& chapters, const Budget& /*b*/,
                          const modelClose& mc, int n) {
  GroundedClose out;
  if (base::TrimSpace(mc.Say).empty()) return out;
  const std::string snippet = base::TrimSpace(mc.Snippet);
  if (!snippet.empty() && snippetByID(m, snippet) != nullptr) {
    modelStop ms;
    ms.Snippet = snippet;
    ms.From = mc.From;
    ms.To = mc.To;
    ms.Say = mc.Say;
    ms.Title = "One thing to look at";
    Grounded g = groundStop(m, chapters, ms, n);
    if (g.ok) {
      g.stop.Kind = "close";
      out.say = g.stop.Say;
      out.stop = std::move(g.stop);
      out.count = g.count;
      return out;
    }
  }
  auto [grounded, unknown] =
      catchup::groundLine(unspoken(mc.Say), [&](std::string_view id) { return factKnown(m, id); });
  out.say = catchup::SplitMarkers(limitWords(grounded, kStopWords)).first;
  out.count = static_cast<int>(unknown.size());
  return out;
}

}  // namespace pellora::walk
