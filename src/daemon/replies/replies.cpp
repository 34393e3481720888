// Replies from the app: checks, the target session, uploads, the driver,
// and the wait for the reply to show up in the session's transcript.
#include <re2/re2.h>

#include "base/files.h"
#include "base/path.h"
#include "base/spaces.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/agentlink/agentlink.h"
#include "daemon/core/hub.h"
#include "daemon/core/tables.h"
#include "daemon/daemon.h"
#include "daemon/replies/replies.h"
#include "harness/harness.h"
#include "json/record.h"

namespace pellora::daemon {

namespace {

constexpr std::size_t kReplyTextLimit = 8000;
constexpr int kImagesAlone = 4;
constexpr int kImagesWithVideo = 12;
constexpr std::size_t kImageBytesLimit = 10'485'760;
constexpr double kVideoSecondsLimit = 60;
constexpr std::size_t kVideoTranscriptLimit = 8000;

bool isPNG(const std::vector<std::uint8_t>& b) {
  static constexpr std::uint8_t kSig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return b.size() >= 8 && std::equal(std::begin(kSig), std::end(kSig), b.begin());
}
bool isJPEG(const std::vector<std::uint8_t>& b) { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; }

std::string secondsText(double s) { return base::Sprintf("%v", s); }

}  // namespace

std::string checkImagesMax(const std::vector<std::vector<std::uint8_t>>& images, int max) {
  if (static_cast<int>(images.size()) > max) {
    return base::Sprintf("too many images: %d, the limit is %d", images.size(), max);
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& img = images[i];
    if (img.empty()) return base::Sprintf("image %d is empty", i + 1);
    if (img.size() > kImageBytesLimit) {
      return base::Sprintf("image %d is %d bytes, the limit is %d", i + 1, img.size(), kImageBytesLimit);
    }
    if (!isPNG(img) && !isJPEG(img)) return base::Sprintf("image %d is not a JPEG or PNG", i + 1);
  }
  return "";
}

std::pair<std::string, std::string> checkVideo(const std::string& stateDir, const protocol::ReplyVideo& clip,
                                               std::size_t images) {
  const std::string& name = clip.upload;
  if (!RE2::FullMatch(name, *tables().uploadNameRe) || !base::HasSuffix(name, ".mp4")) {
    return {"", "the clip's upload name is not one the daemon gave out"};
  }
  std::string path = base::Join(stateDir, "uploads", name);
  auto info = base::Lstat(path);
  if (stateDir.empty() || !info || !info->is_regular) return {"", "the clip was not uploaded, or has expired"};
  if (clip.duration > kVideoSecondsLimit) {
    return {"", base::Sprintf("the clip is %.0f s long, the limit is %d s", clip.duration,
                              static_cast<int>(kVideoSecondsLimit))};
  }
  if (images == 0) return {"", "a clip needs its frames"};
  if (clip.frame_times.size() != images) {
    return {"", base::Sprintf("%d frame times for %d frames", clip.frame_times.size(), images)};
  }
  if (clip.transcript.size() > kVideoTranscriptLimit) {
    return {"", base::Sprintf("the transcript is %d bytes, the limit is %d", clip.transcript.size(),
                              kVideoTranscriptLimit)};
  }
  return {path, ""};
}

base::Result<std::vector<std::string>> saveUploadsMax(const std::string& stateDir, base::Time now,
                                                      const std::vector<std::vector<std::uint8_t>>& images, int max) {
  if (std::string problem = checkImagesMax(images, max); !problem.empty()) return base::Fail(problem);
  if (images.empty()) return std::vector<std::string>{};
  if (stateDir.empty()) return base::Fail("the daemon has no state directory to keep images in");
  std::string dir = base::Join(stateDir, "uploads");
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(base::Errorf("could not make the uploads folder: %w", st.error()));
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::string path = base::Join(dir, base::Sprintf("%d-%d.%s", now.UnixNano(), i + 1, isPNG(images[i]) ? "png" : "jpg"));
    std::string data(images[i].begin(), images[i].end());
    if (auto st = base::WriteFile(path, data, 0600); !st) {
      for (const auto& p : saved) (void)base::Remove(p);
      return base::Fail(base::Errorf("could not save an image: %w", st.error()));
    }
    saved.push_back(path);
  }
  return saved;
}

std::string videoText(const std::string& path, const protocol::ReplyVideo& clip) {
  std::string text = "\n[Attached video: " + path + ", " + secondsText(clip.duration) + " s]";
  if (!base::TrimSpace(clip.transcript).empty()) text += "\n[Said in the video: " + base::CollapseSpace(clip.transcript) + "]";
  if (!clip.frame_times.empty()) {
    std::vector<std::string> times;
    for (double t : clip.frame_times) times.push_back(secondsText(t));
    text += "\n[Frames from the video, in order, at " + base::Join(times, ", ") + "]";
  }
  return text;
}

std::string Daemon::resolveTarget(const std::string& session_id) {
  if (session_id.empty()) return "";
  std::string id = session_id;
  if (auto s = reg->Get(id); s && !s->ContinuedIn.empty()) id = s->ContinuedIn;
  auto attached = replies->attachedSessions();
  if (std::find(attached.begin(), attached.end(), id) != attached.end()) return id;
  if (auto s = reg->Get(id); s && s->ClaudePID > 0) {
    std::string other = replies->attachedForProcess(s->ClaudePID);
    if (!other.empty() && other != id) {
      logf("reply for %s routed to %s, same Claude Code process %d", id.substr(0, 8), other.substr(0, 8), s->ClaudePID);
      return other;
    }
  }
  return id;
}

std::pair<std::string, std::string> Daemon::replyTarget() {
  auto attached = replies->attachedSessions();
  if (attached.empty()) return {"", "no session has spoken yet, and none is reachable"};
  return {attached.front(), ""};
}

std::string Daemon::nameFor(const std::string& first, const std::string& second) {
  for (const auto& id : {first, second}) {
    if (id.empty()) continue;
    auto s = reg->Get(id);
    if (!s) continue;
    if (!s->Identity.name.empty()) return s->Identity.name;
    if (!s->Project.empty()) return s->Project;
  }
  return "that session";
}

void Daemon::replyFromClient(const clientRef& client, const protocol::Reply& reply) {
  base::SteadyTime began = base::SteadyNow();
  auto status = [&](protocol::ReplyState state, const std::string& detail) {
    protocol::ReplyStatus st;
    st.reply_id = reply.reply_id;
    st.state = state;
    st.detail = detail;
    st.ts = base::Time::Now();
    auto took = std::chrono::round<std::chrono::milliseconds>(base::SteadyNow() - began);
    logf("reply %s from a client: %s after %s (%s)", reply.reply_id, protocol::ReplyStateText(state),
         base::Duration(took), detail);
    (void)client->send.TrySend(outbound::text(json::ToValue(st)));
  };
  auto refuse = [&](const std::string& why) { status(protocol::ReplyState::kFailed, why); };

  if (reply.session_id == "pellora") return refuse("Pellora is spoken to with an utterance, not a reply");
  std::string text = base::TrimSpace(reply.text);
  if (text.empty() && reply.images.empty() && !reply.video) return refuse("empty");
  int maxImages = reply.video ? kImagesWithVideo : kImagesAlone;
  if (std::string problem = checkImagesMax(reply.images, maxImages); !problem.empty()) return refuse(problem);
  std::string clipPath;
  if (reply.video) {
    auto [path, problem] = checkVideo(cfg.StateDir, *reply.video, reply.images.size());
    if (!problem.empty()) return refuse(problem);
    clipPath = path;
  }
  if (text.size() > kReplyTextLimit) {
    return refuse(base::Sprintf("too long: %d bytes, the limit is %d", text.size(), kReplyTextLimit));
  }
  std::string target = resolveTarget(reply.session_id);
  if (target.empty()) {
    auto [last, why] = replyTarget();
    if (last.empty()) return refuse(why);
    target = last;
  }
  std::string name = nameFor(reply.session_id, target);

  base::Signal arrived = confirmations->expect(reply.reply_id);
  struct Forget {
    daemon::confirmations& table;
    const std::string& id;
    ~Forget() { table.forget(id); }
  } forget{*confirmations, reply.reply_id};

  if (std::string host = offlineHost({reply.session_id, target}); !host.empty()) {
    return refuse(name + " is on the " + host + ", which is not connected right now");
  }
  harness::Driver& driver = driverFor(target);
  if (auto refusal = driver.ReplyRefusal(target); refusal.refuse) {
    return refuse(name + " discards replies. It was " + refusal.reason + "; see the README");
  }
  auto saved = saveUploadsMax(cfg.StateDir, base::Time::Now(), reply.images, maxImages);
  if (!saved) return refuse(saved.error().Message());

  std::string handed = text;
  if (handed.empty()) {
    handed = reply.video ? "(sent a video)"
             : saved->size() == 1 ? "(sent an image)"
                                  : base::Sprintf("(sent %d images)", saved->size());
  }
  if (reply.video) handed += videoText(clipPath, *reply.video);
  if (auto st = driver.DeliverReply(target, reply.reply_id, handed, *saved); !st) {
    for (const auto& p : *saved) (void)base::Remove(p);
    return refuse(st.error().Message());
  }
  if (auto* queuer = dynamic_cast<replyQueuer*>(&driver)) {
    if (auto [queued, sentence] = queuer->ReplyQueued(target, reply.reply_id); queued) {
      return status(protocol::ReplyState::kQueued, sentence);
    }
  }
  status(protocol::ReplyState::kAccepted, "handed to " + name);
  if (arrived.WaitFor(replyArrivalWait)) {
    driver.NoteReplyOutcome(target, true);
    logf("reply %s arrived in %s (%s), %d chars", reply.reply_id, name, target.substr(0, 8), handed.size());
    status(protocol::ReplyState::kDelivered, "delivered to " + name);
    sessionSeen(target, "was replied to");
    return;
  }
  driver.NoteReplyOutcome(target, false);
  logf("reply %s was handed to %s (%s) but never arrived", reply.reply_id, name, target.substr(0, 8));
  refuse(name + " did not take it. " + driver.UnconfirmedHint());
}

}  // namespace pellora::daemon
