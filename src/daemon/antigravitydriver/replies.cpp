// Replies to Antigravity sessions: the route to a session ("api" when its
// agy process is followed with its token known, else "pane" when it runs
// in a zellij pane the daemon can type into), the refusals, the hand-over
// (sent through the API tagged "pellora:<reply id>", or typed at agy's
// prompt as one bracketed paste checked on the screen before and after
// Enter), and the book that keeps each reply from its booking until it is
// seen, saved whole to antigravity-replies.json after every change.
#include "antigravity/lsapi/service.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/antigravitydriver/antigravity.h"
#include "daemon/antigravitydriver/driver.h"
#include "daemon/daemon.h"
#include "daemon/panes/titles.h"
#include "daemon/replies/book_impl.h"
#include "daemon/replies/confirm.h"
#include "json/record.h"
#include "mux/mux.h"
#include "net/media.h"

namespace pellora::daemon {

// sendWindow bounds one whole hand-over in DeliverReply; beforeEnter is the pause between seeing
// the text at the prompt and pressing Enter.
agyReplyTimings agyTimings;

namespace {

constexpr base::Duration kTypedShows = std::chrono::seconds(2);
constexpr base::Duration kEnterTakes = std::chrono::seconds(2);
constexpr base::Duration kAgyScreenPoll = std::chrono::milliseconds(150);
constexpr std::size_t kQuotedPrompt = 60;

std::string typeLabel(const registry::Session& s) {
  if (!s.Identity.name.empty()) return s.Identity.name;
  if (!s.Project.empty()) return s.Project;
  return "That session";
}

// A prompt text for a sentence: at most 60 characters, quoted.
std::string quotedPrompt(const std::string& text) {
  // Counts characters, not bytes, so the cut never splits one. A text of 61 characters keeps its
  // first 59 and gains the ellipsis, which makes 60.
  std::string clipped = text;
  if (base::RuneCount(text) > kQuotedPrompt) clipped = base::FirstRunes(text, kQuotedPrompt - 1) + "…";
  return base::Sprintf("%q", clipped);
}

}  // namespace

// Each key written here must also be read in from_json, or the value is lost when the book is
// loaded after a restart.
void to_json(json::Value& j, const agyReply& v) {
  json::Writer w(j);
  writeBookedHead(w, v);
  w.Always("at", v.At);
  w.OmitEmpty("sent_at", v.SentAt);
  w.OmitEmpty("steered", v.Steered);
  w.OmitEmpty("held", v.Held);
  w.OmitEmpty("sender_id", v.SenderID);
}

void from_json(json::Reader& r, agyReply& v) {
  readBookedHead(r, v);
  r.Read("at", v.At);
  r.Read("sent_at", v.SentAt);
  r.Read("steered", v.Steered);
  r.Read("held", v.Held);
  r.Read("sender_id", v.SenderID);
}

// Explicit instantiation: the book's members for agyReply are compiled in this unit.
template struct replyBook<agyReply>;

void Daemon::loadAgyReplies() {
  if (cfg.StateDir.empty()) return;
  agyReplies->load(base::Join(cfg.StateDir, "antigravity-replies.json"), logf);
}

// A client without an address cannot be called, so it counts as none and agyRoute goes on to try
// the pane.
std::optional<lsapi::Client> Daemon::agyClient(const registry::Session& s) {
  auto client = agyClientOf(s);
  if (!client || client->Addr.empty()) return std::nullopt;
  return client;
}

// Returns the mux session, the pane and a refusal. The refusal is empty exactly when the other two
// can be used, so callers test it first.
std::tuple<std::string, std::string, std::string> Daemon::agyReplyPane(const registry::Session& s) {
  // The local copy keeps the multiplexer alive for the whole call.
  std::shared_ptr<mux::Multiplexer> m = mux;
  if (m == nullptr) {
    return {"", "", "Pellora can't type into sessions here: " +
                        (muxOff.empty() ? std::string("no multiplexer is set up in its config") : muxOff)};
  }
  if (dynamic_cast<const mux::Typist*>(m.get()) == nullptr) {
    return {"", "", "Pellora cannot type into " + m->Name() + " panes"};
  }
  std::string session = s.MuxSession, pane = s.MuxPane;
  // What zellijPaneOf finds for the process wins over the pane on record. Both names are replaced
  // together, so a session from one source is never paired with a pane from the other.
  if (s.ClaudePID != 0) {
    auto [envSession, envPane] = zellijPaneOf(s.ClaudePID);
    if (!envPane.empty()) {
      session = envSession;
      pane = envPane;
    }
  }
  if (session.empty() || pane.empty()) return {"", "", "it isn't in a " + m->Name() + " pane Pellora knows"};
  return {session, pane, ""};
}

// Either the route or the reason is empty, never both. The "started ..." reasons are worded to
// follow "it was", as DeliverReply builds its sentence that way.
std::pair<agyReplyRoute, std::string> Daemon::agyRoute(const registry::Session& s) {
  if (s.SessionID.empty()) return {"", "not a session Pellora knows"};
  if (std::string host = hostOf(s); !host.empty()) {
    return {"", "started on " + host + ", and Pellora reaches Antigravity sessions only on this machine"};
  }
  if (!sessionAlive(s)) return {"", "started in an agy process that is no longer running"};
  // The API is preferred because it also carries pictures; the pane takes words alone.
  if (agyClient(s)) return {"api", ""};
  if (!std::get<2>(agyReplyPane(s)).empty()) {
    return {"", "started where Pellora can't reach it yet: its Antigravity token is not known until the agent runs a "
                "command, and it isn't in a zellij pane Pellora can type into"};
  }
  return {"pane", ""};
}

void Daemon::agyReplyView(const registry::Session& s, protocol::SessionView& view) {
  agyReplyRoute route = agyRoute(s).first;
  view.can_reply = !route.empty();
  view.reply_stalled = false;
  view.reply_text_only = route == "pane";
  if (route == "pane") view.reply_limit = "Pellora can't reach it directly yet, so replies are typed at its prompt, words only.";
}

// The kind is tested here because agyRoute does not look at it.
bool Daemon::agyCanReply(const registry::Session& s) {
  return kindOf(s) == "antigravity" && !agyRoute(s).first.empty();
}

harness::Refusal antigravityDriver::ReplyRefusal(const std::string& session_id) {
  registry::Session s;
  // An unknown id leaves a default session with an empty SessionID, which agyRoute turns into "not
  // a session Pellora knows". DeliverReply relies on the same thing.
  if (auto known = d.reg->Get(session_id)) s = *known;
  auto [route, why] = d.agyRoute(s);
  if (route.empty()) return {.refuse = true, .reason = why};
  return {};
}

// Outcomes change nothing here: ReplyRefusal depends on the route alone, and agyReplyView reports
// no session as stalled.
void antigravityDriver::NoteReplyOutcome(const std::string&, bool) {}

std::string antigravityDriver::UnconfirmedHint() {
  return "Antigravity never showed it arriving; look at the session before sending it again";
}

// Picks the route, books the reply, hands it over and then settles the booking. Success can also
// mean that the reply is held for later or was kept because the daemon stopped; only a real
// failure is dropped from the book and returned.
base::Status antigravityDriver::DeliverReply(const std::string& session_id, const std::string& reply_id,
                                             const std::string& text, const std::vector<std::string>& image_paths) {
  registry::Session s;
  if (auto known = d.reg->Get(session_id)) s = *known;
  auto [route, why] = d.agyRoute(s);
  const std::string name = d.nameFor(session_id, session_id);
  if (route.empty()) return base::Fail(base::Sprintf("%s cannot be reached: it was %s", name, why));
  // These refusals come before the booking, so there is nothing to undo.
  if (route == "pane") {
    if (!image_paths.empty()) {
      return base::Fail(base::Sprintf(
          "pictures cannot reach %s yet. Pellora doesn't have its Antigravity token, so the reply would be typed into "
          "its terminal, which carries words alone. Send the words without them",
          name));
    }
    if (std::string refusal = agyTypeable(text); !refusal.empty()) return base::Fail(refusal);
  }
  auto r =
      newBookedReply<agyReply>(reply_id, session_id, text, image_paths, route, d.confirmations->senderOf(reply_id));
  // Booked before anything is sent, so a stop halfway leaves a record to settle after the restart.
  d.agyReplies->add(r);
  // Two contexts tell two endings apart: run being done means the daemon is stopping, while the
  // window alone running out is an ordinary failure.
  base::Context run = d.codexContext();
  base::Context window = run.WithTimeout(agyTimings.sendWindow);
  auto sent = d.sendAgyReply(window, r);
  window.Cancel();
  // Locked only after the hand-over, which takes this same mutex itself along the way.
  std::lock_guard lock(d.agyReplies->mu);
  r->busy = false;
  base::Status out;
  // Whether the text got through is unknown at this point, so the reply is neither dropped nor
  // reported as failed.
  if (!sent && run.Done()) {
    r->cutOffByStop();
    (void)d.agyReplies->saveLocked();
    d.logf(
        "antigravity reply %s to %s: the daemon stopped while handing it over (%v); kept, to settle after the "
        "restart",
        reply_id, bookShortID(session_id), sent.error());
    return {};
  }
  // A working session is no failure: the reply stays in the book as held, and the caller gets
  // success.
  if (!sent && isAgyWorking(sent.error())) {
    r->State = "held";
    r->Held = true;
    d.logf("antigravity reply %s to %s: it is working, so the reply is held to be typed when the turn ends", reply_id,
           bookShortID(session_id));
  } else if (!sent) {
    // Once the caller is told it failed, the reply must not stay booked, or it would still look
    // pending.
    d.agyReplies->dropLocked(r);
    out = base::Fail(sent.error());
  }
  (void)d.agyReplies->saveLocked();
  return out;
}

// The flag says whether the reply is still waiting, with a note on why. A reply that was typed, or
// sent while no turn was running, gives false.
std::pair<bool, std::string> antigravityDriver::ReplyQueued(const std::string& session_id,
                                                            const std::string& reply_id) {
  std::optional<agyReply> booked = d.agyReplies->copyOf(reply_id);
  if (!booked) return {false, ""};
  const std::string name = d.nameFor(session_id, session_id);
  // Tested before the state, because a cut-off reply keeps whatever state it had when the daemon
  // stopped.
  if (booked->cutOff) return {true, cutOffNote(name)};
  if (booked->State == "queued") {
    return {true, "typed at " + name + "'s prompt while it was working. Antigravity runs it when the current turn ends"};
  }
  if (booked->State == "sent" && booked->Steered) return {true, steeredNote(name, "Antigravity")};
  if (booked->State == "held") return {true, name + " is working, so Pellora types it at its prompt once the turn ends"};
  return {false, ""};
}

// Tries the API first and falls back to typing only when the token is missing or refused, the
// reply has no pictures, and both the pane and the text allow typing. In the other cases the API's
// own error is returned, so the caller learns the first cause.
base::Status Daemon::sendAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r) {
  if (r->Route == "api") {
    auto sent = sendAgyAPI(ctx, r);
    if (sent) return sent;
    const bool tokenTrouble = lsapi::Is(sent.error(), lsapi::ErrNoToken()) ||
                              lsapi::Is(sent.error(), lsapi::ErrTokenRefused());
    if (!tokenTrouble || !r->Images.empty()) return sent;
    registry::Session s;
    if (auto known = reg->Get(r->SessionID)) s = *known;
    if (!std::get<2>(agyReplyPane(s)).empty() || !agyTypeable(r->Text).empty()) return sent;
    logf("antigravity reply %s: the API refused Pellora's token (%v); typing it instead", r->ReplyID, sent.error());
    {
      // Other threads copy the record under this mutex, so the route must not change outside it.
      std::lock_guard lock(agyReplies->mu);
      r->Route = "pane";
    }
    return typeAgyReply(ctx, r);
  }
  if (r->Route == "pane") return typeAgyReply(ctx, r);
  return base::Fail("no way to reach that session");
}

void Daemon::agyReplyHanded(const std::shared_ptr<agyReply>& r, const std::string& state, base::Time at) {
  std::lock_guard lock(agyReplies->mu);
  // The reply may have left the book while it was being handed over; then there is nothing to
  // update.
  if (!agyReplies->bookedLocked(r)) return;
  r->State = state;
  r->cutOff = false;
  // The typed route passes the moment before Enter; the API route passes a zero time, which means
  // now.
  r->SentAt = at.IsZero() ? base::Time::Now() : at;
  agyReplies->saveOrLogLocked(logf);
}

// Types the reply as one paste and checks the screen at each step: the prompt must be empty and
// agy idle before typing, the text must show before Enter, and it must be gone afterwards. A
// working agy yields errAgyWorking, which DeliverReply turns into a held reply.
base::Status Daemon::typeAgyReply(const base::Context& ctx, const std::shared_ptr<agyReply>& r) {
  registry::Session s;
  if (auto known = reg->Get(r->SessionID)) s = *known;
  const std::string label = typeLabel(s);
  auto [muxSession, pane, refusal] = agyReplyPane(s);
  if (!refusal.empty()) return base::Fail(base::Sprintf("%s can't be typed into: %s", label, refusal));
  std::shared_ptr<mux::Multiplexer> m = mux;
  const auto* typist = dynamic_cast<const mux::Typist*>(m.get());
  // mux is read again after agyReplyPane looked at it, so the checks are repeated on this copy.
  if (m == nullptr || typist == nullptr) return base::Fail(base::Sprintf("%s can't be typed into: %s", label, "no multiplexer"));

  // Held until return, so a slash command and a reply cannot mix their keys in a pane. It is taken
  // before the book's mutex, which is held only for short copies and updates inside; keep that
  // order.
  slashMu.acquire();
  // Gives the semaphore back on every return path; there are many below.
  struct release {
    std::binary_semaphore& s;
    ~release() { s.release(); }
  } releaseOnReturn{slashMu};

  std::string text, id;
  bool recovered = false;
  {
    // Copied under the lock, so the slow terminal work can run without holding the book.
    std::lock_guard lock(agyReplies->mu);
    text = r->Text;
    id = r->ReplyID;
    recovered = r->recovered;
  }
  const std::string zellij = m->Name();
  auto has = typist->HasPane(ctx, muxSession, pane);
  // A failed listing and a missing pane get different messages, but in both cases nothing has been
  // typed.
  if (!has) {
    logf("antigravity reply %s: listing %s session %s's panes: %v", id, zellij, muxSession, has.error());
    return base::Fail(base::Sprintf("I could not reach the %s session %s, so nothing was typed", zellij, muxSession));
  }
  if (!*has) {
    return base::Fail(base::Sprintf("%s's pane %s is not in the %s session %s any more, so nothing was typed", label,
                                    pane, zellij, muxSession));
  }
  auto read = [&]() -> std::optional<agyReplyScreen> {
    auto dump = typist->StyledScreen(ctx, muxSession, pane);
    if (!dump) return std::nullopt;
    return agyReplyScreen::parse(*dump);
  };
  auto first = read();
  if (!first) return base::Fail(base::Sprintf("I could not read %s's screen, so nothing was typed", label));
  auto [standing, boxed] = first->promptInput();
  // No input box has two causes: a running turn, where the reply can be held, or something else in
  // front, such as a menu, where typing would go to the wrong place.
  if (!boxed) {
    if (first->turnRunning()) return base::Fail(errAgyWorking());
    return base::Fail(base::Sprintf("%s is not at its prompt (a menu may be open in the terminal), so nothing was typed",
                                    label));
  }
  bool alreadyThere = false;
  if (!standing.empty()) {
    // Text already at the prompt is left alone, as it may be someone's draft. The exception is a
    // recovered reply whose own text is standing there: typing it again would double it, so it
    // only needs Enter.
    if (!(recovered && agyShowsTyped(standing, text))) {
      return base::Fail(base::Sprintf("there is already text at %s's prompt, so nothing was typed: %s", label,
                                      quotedPrompt(standing)));
    }
    alreadyThere = true;
  }
  // The prompt can show while a turn runs. Foreign text at the prompt was refused above, so that
  // refusal wins over holding the reply.
  if (first->working()) return base::Fail(errAgyWorking());

  // Takes the typed reply back off the prompt, one Backspace per character.
  auto takeBack = [&](const std::string& reason) {
    // One key for each character, not byte, with CR LF counted as a single line break: "a\r\nb"
    // needs three. The result is a failure even when the keys work, since the reply did not go
    // out.
    const std::size_t n = base::RuneCount(base::ReplaceAll(text, "\r\n", "\n"));
    std::vector<std::string> keys(n, "Backspace");
    if (auto st = m->Keys(ctx, muxSession, pane, keys); !st) {
      return base::Fail(reason + ", and taking it back off the prompt failed, so it may still be there");
    }
    return base::Fail(reason + ", so I took it back off the prompt");
  };

  if (alreadyThere) {
    logf("antigravity reply %s: still at %s's prompt from before the restart; entering it", id, label);
  } else {
    logf("antigravity reply %s: typing %d bytes into %s pane %s for %s", id, text.size(), muxSession, pane,
         bookShortID(r->SessionID));
    if (auto st = typist->Type(ctx, muxSession, pane, agyPasteText(text)); !st) {
      return base::Fail(base::Sprintf("typing into %s's pane failed: %v", label, st.error()));
    }
  }
  std::optional<agyReplyScreen> last;
  bool shown = false;
  const base::SteadyTime typedBy = base::SteadyNow() + kTypedShows;
  // Reads before it checks the time, so a slow screen still gets one look. For a reply that was
  // already there, the first read normally ends the loop.
  for (;;) {
    if (auto now = read()) {
      last = std::move(now);
      auto [input, found] = last->promptInput();
      if (found && agyShowsTyped(input, text)) {
        shown = true;
        break;
      }
    }
    if (base::SteadyNow() >= typedBy || ctx.WaitFor(kAgyScreenPoll)) break;
  }
  if (!shown) {
    if (last) {
      auto [input, found] = last->promptInput();
      // Backspace is pressed only when the prompt is visible and holds something; on an unknown
      // screen the keys could do harm.
      if (found && !input.empty()) {
        return takeBack(base::Sprintf("The prompt showed %s rather than the reply", quotedPrompt(input)));
      }
    }
    return base::Fail(base::Sprintf("I typed the reply but %s's prompt did not show it, so I left it alone", label));
  }
  (void)ctx.WaitFor(agyTimings.beforeEnter);
  // Enter acts on whatever is in front, and a menu or a new turn may have come up during the
  // pause, so the screen is read again.
  auto again = read();
  if (!again) return takeBack("I could not read the screen again before pressing Enter");
  {
    auto [input, found] = again->promptInput();
    const bool stillShows = found && agyShowsTyped(input, text);
    // If the text still shows but agy has begun working, it is taken back. If the text no longer
    // shows, no key is pressed at all.
    if (!stillShows || again->working()) {
      if (stillShows) return takeBack(base::Sprintf("%s started working while the reply was being typed", label));
      return base::Fail(
          base::Sprintf("%s's screen changed while the reply was being typed, so Enter was not pressed", label));
    }
  }
  // Taken before the key goes out, so SentAt cannot be later than anything Enter sets off.
  const base::Time enteredAt = base::Time::Now();
  {
    std::lock_guard lock(agyReplies->mu);
    r->SentAt = enteredAt;
  }
  if (auto st = m->Keys(ctx, muxSession, pane, {"Enter"}); !st) {
    return base::Fail(base::Sprintf("the reply is typed at %s's prompt but pressing Enter failed: %v", label, st.error()));
  }
  bool went = false;
  const base::SteadyTime enterBy = base::SteadyNow() + kEnterTakes;
  for (;;) {
    if (auto now = read()) {
      last = std::move(now);
      auto [input, found] = last->promptInput();
      // A missing input box does not count as gone; the prompt must be seen without the text.
      if (found && !agyShowsTyped(input, text)) {
        went = true;
        break;
      }
    }
    if (base::SteadyNow() >= enterBy || ctx.WaitFor(kAgyScreenPoll)) break;
  }
  if (!went) {
    return base::Fail(base::Sprintf("the reply is typed at %s's prompt but did not go when Enter was pressed", label));
  }
  // last is the read that saw the text leave. "queued" means agy is holding it behind a running
  // turn, which ReplyQueued then reports.
  const std::string state = last->queuedShown() ? "queued" : "typed";
  logf("antigravity reply %s: entered at %s's prompt (%s pane %s), %s", id, label, muxSession, pane, state);
  agyReplyHanded(r, state, enteredAt);
  return {};
}

// Keeps the order of the paths, and one unreadable picture fails them all, so a reply never goes
// out with some missing.
base::Result<std::vector<lsapi::Media>> agyMedia(const std::vector<std::string>& paths) {
  std::vector<lsapi::Media> out;
  for (const auto& path : paths) {
    auto data = base::ReadFile(path);
    if (!data) return base::Fail(base::Sprintf("a picture could not be read back to send: %v", data.error()));
    lsapi::Media m;
    std::string ext;
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot counts only after the last slash: "/tmp/a.b/pic" has no extension, so its type is
    // worked out from the bytes. Lower-casing lets ".JPG" match.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = base::ToLower(path.substr(dot));
    if (ext == ".jpg" || ext == ".jpeg") {
      m.mimeType = "image/jpeg";
    } else if (ext == ".png") {
      m.mimeType = "image/png";
    } else {
      m.mimeType = net::DetectContentType(*data);
    }
    m.inlineData = base::Base64Encode(std::string_view(*data));
    out.push_back(std::move(m));
  }
  return out;
}

base::Status Daemon::sendAgyAPI(const base::Context& ctx, const std::shared_ptr<agyReply>& r) {
  registry::Session s;
  if (auto known = reg->Get(r->SessionID)) s = *known;
  lsapi::Service* service = AntigravityAPI();
  auto client = agyClient(s);
  // A missing service or client is reported as a missing token, which lets sendAgyReply fall back
  // to typing.
  if (service == nullptr || !client) return base::Fail(lsapi::ErrNoToken());
  std::string config = service->CascadeConfigFor(r->SessionID).value_or("");
  // Uses the configuration the service already holds and asks agy for a snapshot only when there
  // is none. With neither, nothing is sent.
  if (config.empty()) {
    auto snapshot = client->Snapshot(ctx, r->SessionID, "pellora-reply");
    if (snapshot && snapshot->executorMetadata) config = snapshot->executorMetadata->cascadeConfig;
  }
  if (config.empty()) {
    return base::Fail("Pellora hasn't seen how this conversation is configured yet, so it can't start a turn in it");
  }
  auto media = agyMedia(r->Images);
  if (!media) return base::Fail(media.error());
  lsapi::Message message;
  message.Text = r->Text;
  message.Media = std::move(*media);
  message.Tags = {std::string(kReplyTag) + r->ReplyID};
  message.Delivery = "MESSAGE_DELIVERY_STRATEGY_NEXT_INVOCATION";
  message.CascadeConfig = config;
  message.AgentSpec = service->AgentSpec(r->SessionID);
  // Asked before sending, because afterwards the conversation could be running on account of this
  // very message. A failed lookup counts as not running.
  auto summary = agyConversation(ctx, *client, r->SessionID);
  const bool steered = summary && *summary && (*summary)->status == lsapi::kRunning;
  {
    std::lock_guard lock(agyReplies->mu);
    r->Steered = steered;
  }
  if (auto sent = client->SendMessage(ctx, r->SessionID, message); !sent) {
    logf("antigravity reply %s to %s: agy refused it: %v", r->ReplyID, bookShortID(r->SessionID), sent.error());
    // Token errors are passed on unchanged, so that sendAgyReply can recognise them and try the
    // pane; the rest are reworded for the user.
    if (lsapi::Is(sent.error(), lsapi::ErrNoToken()) || lsapi::Is(sent.error(), lsapi::ErrTokenRefused())) return sent;
    return base::Fail(base::Errorf("Antigravity refused it: %v", sent.error()));
  }
  logf("antigravity reply %s to %s: sent through the API, %d bytes, %d pictures, turn running %v", r->ReplyID,
       bookShortID(r->SessionID), r->Text.size(), message.Media.size(), steered);
  agyReplyHanded(r, "sent", base::Time{});
  return {};
}

}  // namespace pellora::daemon
