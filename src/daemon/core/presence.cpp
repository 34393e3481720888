// An app's presence: the record its connection's query states, its
// description in log lines, and the handling of its presence messages.
#include "daemon/core/presence.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "registry/registry.h"
#include "daemon/core/hub.h"
#include "daemon/daemon.h"

namespace pellora::daemon {

std::optional<clientPresence> presenceFromQuery(std::string_view text) {
  clientPresence p;
  // Set before the text is known, since both accepted words share them; for other text the record
  // is discarded.
  p.reported = true;
  p.reason = std::string(kSaidOnConnecting);
  if (text == "attending") {
    p.attending = true;
    p.since = base::Time::Now();
    return p;
  }
  // Leaves `since` at zero, as no attending has begun.
  if (text == "away") return p;
  return std::nullopt;
}

std::string describeClient(std::uint64_t id, const clientPresence& presence) {
  std::string out = base::Sprintf("client %d", id);
  if (!presence.device.empty()) out += base::Sprintf(" (%s)", presence.device);
  // Returns before the reason is added, because an unreported app has stated neither state nor
  // reason.
  if (!presence.reported) return out + " no presence reported, counted as attending";
  out += presence.attending ? " attending" : " away";
  if (!presence.reason.empty()) out += ", " + presence.reason;
  return out;
}

}  // namespace pellora::daemon

// ----- the app's presence messages

namespace pellora::daemon {

namespace {

constexpr std::size_t kPresenceTextCut = 80;

// Applied to each text the app sends, so that one length limit covers device, reason and view id.
std::string presenceText(std::string_view s) { return base::OutsideText(s, kPresenceTextCut); }

}  // namespace

// Stores the new presence, then compares it with the previous one to decide what to log and which
// sessions count as seen or settle.
void Daemon::handlePresence(const clientRef& client, const protocol::Presence& p) {
  // An unpaired app that sees no sessions neither counts nor changes
  // anything by what it states.
  if (!clientSeesSessions(*client)) return;
  clientPresence now;
  now.reported = true;
  now.attending = p.attending;
  now.device = presenceText(p.device);
  now.reason = presenceText(p.reason);
  if (p.viewing) {
    now.viewsKnown = true;
    now.viewing = presenceText(*p.viewing);
  }
  presenceRecord current = hub->presenceOf(client);
  // Repeated attending reports keep the first start time. Otherwise each repeat would make this
  // app the latest to attend and draw attention to it.
  if (current.connected && current.presence.reported && current.presence.attending && now.attending) {
    now.since = current.presence.since;
  } else if (now.attending) {
    now.since = base::Time::Now();
  }
  // The comparisons below use the record returned here, not the earlier read, because the two are
  // separate calls and the client may have left in between.
  presenceRecord before = hub->setPresence(client, now);
  if (!before.connected) return;
  const clientPresence& was = before.presence;
  std::uint64_t id = before.id;
  // A change of reason alone is stored but not logged.
  if (!was.reported || was.attending != now.attending || was.device != now.device) {
    logf("presence: %s", describeClient(id, now));
  }
  std::string away = base::Sprintf("client %d stopped attending", id);
  bool cameBack = !was.reported || !was.attending;
  if (now.viewsKnown) {
    // The second test catches a first report of no view, where both ids are empty and would look
    // unchanged.
    bool changed = now.viewing != was.viewing || !was.viewsKnown;
    if (changed) {
      // An id of no session is the app's own text: quoted, never raw.
      std::string shown = now.viewing.empty()    ? std::string("no session's view")
                          : reg->Get(now.viewing) ? base::Sprintf("%s (%s)", nameFor(now.viewing, now.viewing),
                                                                  now.viewing.substr(0, 8))
                                                  : base::Sprintf("an unknown session %q", now.viewing);
      logf("presence: client %d has %s on screen", id, shown);
    }
    // The same view counts again after a return: from away to attending, `changed` is false but
    // `cameBack` is true.
    if (!now.viewing.empty() && now.attending && (changed || cameBack)) sessionSeen(now.viewing, "was on screen in the app");
    if (!now.attending) settleLive(away);
    return;
  }
  if (!now.attending) {
    settleLive(away);
    return;
  }
  // Without a reported view, the followed feed stands in for it, and only on the step from away or
  // unreported to attending.
  if (cameBack) {
    std::string followed = hub->feedOf(client);
    if (!followed.empty()) sessionSeen(followed, "was on screen when the app came to the front");
  }
}

}  // namespace pellora::daemon
