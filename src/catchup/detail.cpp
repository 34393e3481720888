// Composing the drill-down on one suggestion: one prompt from the close
// look, one model call, its say text grounded against the sub-items, and
// the evidence alone when the model gives nothing usable.
#include <optional>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/strings.h"
#include "catchup/compose.h"
#include "catchup/detail.h"
#include "json/record.h"

namespace pellora::catchup {

// The double-bracket markers asked for here are what ComposeDetail passes to groundLine and then
// strips with SplitMarkers, and the "say" key is the one from_json reads, so wording and parsing
// must change together. The test compares this text with a golden file byte for byte, which makes
// even a changed line break count.
const std::string_view kDrillDownSystem = R"SYS(You are Pellora. You just gave Tavi a short list of suggestions for what to work on, and he asked to hear more about one of them. What you write is read aloud, and the screen shows what you name.

You are given everything that could be read about it. Use only that. Never invent a fact, and if the evidence does not say something he would want to know (whether it is still a problem, how big it is), say you are not sure.

Say, in three or four short spoken sentences and at most 80 words: what it is, where it stands, and what doing it would involve or the first step. If the evidence lists sub-items with ids in square brackets (scenarios to try, commits, files), you may name up to three of them, each marked with its id in double square brackets immediately before the words that name it, like "[[q2]]the Safari upload". Plain spoken English, no lists, no markdown, no dashes, no paths read out.

Output one JSON object and nothing else, no fence:
{"say":"..."})SYS";

namespace {

struct detailReply {
  std::string Say;
};
void from_json(json::Reader& r, detailReply& v) { r.Read("say", v.Say); }

// The say text of the reply: the object from its first "{" to its last "}"
// when there is one, else the whole trimmed reply, decoded.
base::Result<std::string> detailSay(std::string_view reply) {
  std::string text = base::TrimSpace(reply);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  // Cutting from brace to brace drops a code fence or chatter around the object. The order check
  // matters: for "} then {" open is 7 and close is 0, and the unsigned length would wrap. Such a
  // reply goes to the decoder whole and fails there.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    text = text.substr(open, close - open + 1);
  }
  // An object without "say", such as {"other":"x"}, is not an error at this point; it leaves Say
  // empty, and ComposeDetail turns that into the fallback.
  auto decoded = json::Decode<detailReply>(text);
  if (!decoded) return std::unexpected(decoded.error());
  return decoded->Say;
}

// A fact or reason as a sentence: trimmed, its trailing full stops taken
// off, its first byte upper-cased and one full stop put back; empty when
// nothing is left.
std::string detailSentence(std::string_view text) {
  // Spaces go first so that they cannot hide the full stops: "blocks the release... " ends up as
  // "Blocks the release."
  std::string s = base::TrimRight(base::TrimSpace(text), ".");
  if (s.empty()) return s;
  // Only ASCII letters are changed, so the lead byte of a multi-byte UTF-8 character stays intact.
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s + ".";
}

}  // namespace

std::string detailPrompt(const Close& look, int n) {
  const Item& it = look.Item;
  // A label of nothing but spaces counts as missing, and the evidence title takes its place.
  std::string p = base::Sprintf("The suggestion, number %d on the list: %s\n", n,
                                base::TrimSpace(it.Label).empty() ? it.Evidence.Title : it.Label);
  if (!it.Why.empty()) p += base::Sprintf("Why it was suggested: %s\n", it.Why);
  for (const std::string& f : look.Facts) p += f + "\n";
  p += "\n";
  p += look.Text;
  if (!look.Points.empty()) {
    p += "\n\nSub-items:\n";
    // The id in brackets is the same string ComposeDetail accepts in a marker. An empty Detail
    // still leaves the space before the line end, as in "[q2] Phone upload ".
    for (const Point& pt : look.Points) p += base::Sprintf("[%s] %s %s\n", pt.ID, pt.Title, pt.Detail);
  }
  return p;
}

std::string detailFallback(const Close& look) {
  std::vector<std::string> said{"I could not look into it properly just now, so here is what I know."};
  if (std::string title = spokenTitle(look.Item.Evidence.Title); !title.empty()) said.push_back("It is " + title + ".");
  if (std::string why = detailSentence(look.Item.Why); !why.empty()) said.push_back(std::move(why));
  // The limit counts positions, not sentences said: a blank fact uses up one of the two places,
  // and a third fact is not moved up to replace it.
  for (std::size_t i = 0; i < look.Facts.size() && i < 2; ++i) {
    if (std::string fact = detailSentence(look.Facts[i]); !fact.empty()) said.push_back(std::move(fact));
  }
  return base::Join(said, " ");
}

std::shared_ptr<Answer> ComposeDetail(const base::Context& ctx, Model* model, const Close& look, int n,
                                      const base::LogFunc& logf) {
  auto answer = std::make_shared<Answer>();
  answer->Kind = "detail";
  answer->Project = look.Item.Project;
  const std::string prompt = detailPrompt(look, n);

  const base::SteadyTime start = base::SteadyNow();
  std::optional<base::Error> err;
  std::string spoken;
  std::vector<Mark> marks;
  // Each condition runs only when the step before it succeeded, and reply and say stay in scope
  // for the later branches, so both are dereferenced only when they hold a value. Every failure
  // lands in err and is handled once below.
  if (model == nullptr) {
    err = base::Error("no model");
  } else if (base::Result<std::string> reply = model->Complete(ctx, std::string(kDrillDownSystem), prompt, "drill-down");
             !reply) {
    err = reply.error();
  } else if (base::Result<std::string> say = detailSay(*reply); !say) {
    err = say.error();
  } else {
    std::set<std::string, std::less<>> points;
    for (const Point& p : look.Points) points.insert(p.ID);
    // Grounding has to run while the markers are still in the text; SplitMarkers then takes them
    // out and returns the marks separately.
    auto [grounded, failed] = groundLine(*say, [&points](std::string_view id) { return points.count(id) != 0; });
    answer->Dropped += static_cast<int>(failed.size());
    std::tie(spoken, marks) = SplitMarkers(grounded);
    // A reply made only of unknown markers, such as "[[f9]] [[x:1]]", is left with no words and
    // must not become a silent beat.
    if (spoken.empty()) err = base::Error("the drill-down said nothing");
  }
  answer->Compose = base::SteadyNow() - start;
  if (err) {
    logf("catchup: drill-down failed, answering from the evidence alone: %v", *err);
    answer->Fallback = true;
    spoken = detailFallback(look);
    // The marks belong to the discarded text. Leaving them empty also tells detailScene to show
    // the sub-items at once instead of waiting for cues.
    marks.clear();
  }
  json::Value scene = detailScene(look, n, spoken, marks);
  answer->Beats = std::vector<Beat>{Beat{"detail", spoken, std::move(scene), {look.Item}}};
  return answer;
}

}  // namespace pellora::catchup
