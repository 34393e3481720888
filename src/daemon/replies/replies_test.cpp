// Reply checks and uploads: pictures, the clip and its text, upload names,
// pruning; and how a reply's session is chosen.
#include "daemon/replies/replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>

#include "daemon/replies/uploads.h"

namespace pellora::daemon {
namespace {

// Runs the picture, clip and upload helpers against real folders under the test temp directory,
// and the choice of a reply's session against an in-memory registry with made-up links. Messages
// are compared word for word, so rewording one in the code breaks a test here. Folder names carry
// the process id, which keeps parallel runs apart, and are removed when their test ends. The
// target tests fill a fakeReach, pass it to resolveTargetIn or replyTargetIn, and compare the
// chosen id together with the log line or the reason given.
const std::vector<std::uint8_t> kPNG = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
const std::vector<std::uint8_t> kJPEG = {0xff, 0xd8, 0xff, 0xe0};

TEST(ReplyChecksTest, Images) {
  // An empty string means the pictures pass. The samples hold only leading bytes, which is enough
  // because the check sniffs the type and does not decode the picture.
  EXPECT_EQ(checkImagesMax({kPNG, kJPEG}, 4), "");
  // The count is checked before any picture is looked at; five is the first count over a limit of
  // four.
  EXPECT_EQ(checkImagesMax({kPNG, kPNG, kPNG, kPNG, kPNG}, 4), "too many images: 5, the limit is 4");
  EXPECT_EQ(checkImagesMax({kPNG, {}}, 4), "image 2 is empty");
  EXPECT_EQ(checkImagesMax({{'G', 'I', 'F'}}, 4), "image 1 is not a JPEG or PNG");
  // The rules run per picture in order: a GIF first is told before an
  // empty second.
  EXPECT_EQ(checkImagesMax({{'G', 'I', 'F', '8', '9', 'a'}, {}}, 4), "image 1 is not a JPEG or PNG");
  // One byte over 10 * 1024 * 1024. Byte 1 is set so that the buffer starts like kJPEG; after
  // pop_back the size is exactly the limit and the same picture passes.
  std::vector<std::uint8_t> big(10'485'761, 0xff);
  big[1] = 0xd8;
  EXPECT_EQ(checkImagesMax({big}, 4), "image 1 is 10485761 bytes, the limit is 10485760");
  big.pop_back();
  EXPECT_EQ(checkImagesMax({big}, 4), "");
}

TEST(ReplyChecksTest, VideoAndItsText) {
  const std::string name = "pellora-video-" + std::to_string(::getpid());
  // The path that checkVideo returns is compared as a string, so the folder is put in normal form
  // before it is used on both sides.
  std::string dir = std::filesystem::path(testing::TempDir() + name).lexically_normal().string();
  std::filesystem::create_directories(dir + "/uploads");
  const std::string upload = "1-2-0123456789abcdef0123456789abcdef.mp4";
  // Three bytes do, since checkVideo looks at the name and the kind of file, not at the content.
  // The temporary stream closes at the end of the statement, so the file is complete for the
  // checks.
  std::ofstream(dir + "/uploads/" + upload) << "mp4";
  protocol::ReplyVideo clip{.upload = upload, .duration = 12.5, .transcript = "look  here\nnow",
                            .frame_times = {0.5, 6}};
  // Two frame times go with two frames. Zero frames is refused before the counts are compared, so
  // it gets its own message and not "2 frame times for 0 frames".
  EXPECT_EQ(checkVideo(dir, clip, 2), std::make_pair(dir + "/uploads/" + upload, std::string()));
  EXPECT_EQ(checkVideo(dir, clip, 3).second, "2 frame times for 3 frames");
  EXPECT_EQ(checkVideo(dir, clip, 0).second, "a clip needs its frames");
  // Each case changes only the name and the duration of a good clip. A length of 60.4 passes
  // although the message speaks of 60 s; 60.6 fails and is printed without decimals, as 61.
  struct Case {
    std::string upload;
    double duration;
    std::string problem;
  } cases[] = {
      {"../" + upload, 12.5, "the clip's upload name is not one the daemon gave out"},
      {"1-2.mp4", 12.5, "the clip's upload name is not one the daemon gave out"},  // a guessable name
      {"1-2-0123456789abcdef0123456789abcdef.png", 12.5, "the clip's upload name is not one the daemon gave out"},
      {"3-4-0123456789abcdef0123456789abcdef.mp4", 12.5, "the clip was not uploaded, or has expired"},
      {upload, 60.4, ""},
      {upload, 60.6, "the clip is 61 s long, the limit is 60 s"},
      {upload, 0, "the clip is 0 s long, the limit is 60 s"},
  };
  for (const auto& c : cases) {
    auto bad = clip;
    bad.upload = c.upload;
    bad.duration = c.duration;
    EXPECT_EQ(checkVideo(dir, bad, 2).second, c.problem) << c.upload << " " << c.duration;
  }
  // Frame times are optional: with none given, three frames pass. Only a list that is present has
  // to match the number of frames.
  auto noTimes = clip;
  noTimes.frame_times.clear();
  EXPECT_EQ(checkVideo(dir, noTimes, 3).second, "");
  auto wordy = clip;
  // The limit counts bytes, and this is one over it.
  wordy.transcript = std::string(8001, 'a');
  EXPECT_EQ(checkVideo(dir, wordy, 2).second, "the transcript is 8001 bytes, the limit is 8000");

  // The path is only put into the text, so it need not exist. The double space and the line break
  // in the transcript each become one space, which keeps the transcript on its own bracketed line.
  EXPECT_EQ(videoText("/u/1.mp4", clip),
            "\n[Attached video: /u/1.mp4, 12.5 s]\n[Said in the video: look here now]\n[Frames from the video, in "
            "order, at 0.5 s, 6 s]");
  protocol::ReplyVideo spoken{.upload = upload, .duration = 3, .transcript = "hello  \n world",
                              .frame_times = {0, 1.25, 2.5}};
  EXPECT_EQ(videoText("/u/1.mp4", spoken),
            "\n[Attached video: /u/1.mp4, 3 s]\n[Said in the video: hello world]\n[Frames from the video, in "
            "order, at 0 s, 1.3 s, 2.5 s]");
  std::filesystem::remove_all(dir);
}

TEST(ReplyChecksTest, SecondsAndInlineExtensions) {
  // 59.96 rounds up to a whole 60 and 0.04 down to 0, and whole values print without a decimal.
  for (auto [x, text] : std::vector<std::pair<double, std::string>>{
           {12, "12 s"}, {3.25, "3.3 s"}, {59.96, "60 s"}, {0.04, "0 s"}, {1.25, "1.3 s"}}) {
    EXPECT_EQ(seconds(x), text) << x;
  }
  // The dot is optional and upper case is accepted.
  for (std::string_view ext : {"png", ".PNG", "jpeg", "mp4", "m4v", "mov", "heic", "heif", "webp", "gif", "pdf"}) {
    EXPECT_TRUE(inlineExtension(ext)) << ext;
  }
  // A lone dot leaves an empty extension, which matches nothing. Types such as svg and html can
  // carry script, and handleUpload sends whatever is refused here as an attachment.
  for (std::string_view ext : {"", ".", "zip", "txt", "json", "svg", "html"}) EXPECT_FALSE(inlineExtension(ext)) << ext;
}

TEST(ReplyChecksTest, UploadNamesAreUnguessableAndOnlyTheyAreServed) {
  // 1000 ms is 1000000000 ns, the first part of the names below.
  base::Time now = base::Time::UnixMilli(1000);
  auto a = protocol::NewUploadName(now, "png"), b = protocol::NewUploadName(now, "png");
  ASSERT_TRUE(a && b);
  // One nanosecond, two names: the sequence and the random part differ.
  EXPECT_TRUE(RE2::FullMatch(*a, R"(1000000000-(\d+)-[0-9a-f]{32}\.png)")) << *a;
  // The time has ten digits, so its dash is at index 10 and a search from 11 finds the second one.
  // The compared prefixes hold the time and the sequence; with equal times, the sequence must
  // differ.
  EXPECT_NE(a->substr(0, a->find('-', 11)), b->substr(0, b->find('-', 11)));
  // The last 36 characters are the 32 random hex digits and ".png".
  EXPECT_NE(a->substr(a->size() - 36), b->substr(b->size() - 36));
  EXPECT_TRUE(isUploadName(*a));
  // Among the faults are a missing random part, a path in front, upper-case hex, 31 digits instead
  // of 32, an empty extension, a capital in the extension and one of eleven letters.
  for (std::string_view name : {"1-2.png", "notes.txt", "../1-2-0123456789abcdef0123456789abcdef.png",
                                "1-2-0123456789ABCDEF0123456789ABCDEF.png", "1-2-0123456789abcdef0123456789abcde.png",
                                "1-2-0123456789abcdef0123456789abcdef.", "1-2-0123456789abcdef0123456789abcdef.Png",
                                "1-2-0123456789abcdef0123456789abcdef.abcdefghijk"}) {
    EXPECT_FALSE(isUploadName(name)) << name;
  }
}

TEST(ReplyChecksTest, SavedUploadsAreRemovedWhenOneFails) {
  std::string dir = testing::TempDir() + "/pellora-uploads-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  // The uploads folder does not exist yet, so this call also has to make it.
  auto saved = saveUploadsMax(dir, base::Time::UnixMilli(1000), {kPNG, kJPEG}, 4);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  // The paths come back in the order of the pictures, and each extension follows from the sniffed
  // content.
  EXPECT_TRUE(RE2::FullMatch(std::filesystem::path((*saved)[0]).filename().string(), R"(1000000000-\d+-[0-9a-f]{32}\.png)"));
  EXPECT_TRUE(RE2::FullMatch(std::filesystem::path((*saved)[1]).filename().string(), R"(1000000000-\d+-[0-9a-f]{32}\.jpg)"));
  // Masking with perms::all leaves the read, write and execute bits, which must be owner read and
  // write alone.
  EXPECT_EQ(std::filesystem::status((*saved)[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(saveUploadsMax("", base::Time::Now(), {kPNG}, 4));
  // No pictures: nothing is made.
  auto none = saveUploadsMax(dir + "/none", base::Time::Now(), {}, 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::filesystem::exists(dir + "/none"));

  // A write that fails leaves nothing of the call behind.
  std::string ro = dir + "/ro";
  std::filesystem::create_directories(ro + "/uploads");
  // The folder can be listed and entered but not written to. Making it and pruning it therefore
  // still succeed, and the failure comes from writing the first picture.
  std::filesystem::permissions(ro + "/uploads", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // Root is not held back by the mode bits, so for root the write would succeed and the case is
  // left out.
  if (::geteuid() != 0) {
    auto failed = saveUploadsMax(ro, base::Time::Now(), {kPNG, kPNG}, 4);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), testing::StartsWith("could not save an image: "));
    EXPECT_TRUE(std::filesystem::is_empty(ro + "/uploads"));
  }
  // Full rights are put back so that the clean-up works even if a file was left in the folder.
  std::filesystem::permissions(ro + "/uploads", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(dir);
}

TEST(ReplyChecksTest, PruningTakesOnlyOldUploads) {
  std::string dir = testing::TempDir() + "/pellora-prune-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/1-1-0123456789abcdef0123456789abcdef.png");  // a folder stays
  // File times have their own clock, whose epoch may differ from the system clock's, so the ages
  // are counted back from that clock's now.
  auto now = std::filesystem::file_time_type::clock::now();
  // Uploads are kept for 30 days. A day of margin on either side, 31 and 29, means the time the
  // test takes to run cannot change the result.
  struct Case {
    std::string name;
    std::chrono::hours age;
    bool kept;
  } cases[] = {
      {"1-2-0123456789abcdef0123456789abcdef.png", std::chrono::hours(24 * 31), false},
      {"1-3-0123456789abcdef0123456789abcdef.mp4", std::chrono::hours(24 * 29), true},
      {"notes.txt", std::chrono::hours(24 * 90), true},
      {"1-4.png", std::chrono::hours(24 * 90), true},  // not a name the daemon gives out
  };
  for (const auto& c : cases) {
    std::ofstream(dir + "/" + c.name) << "x";
    std::filesystem::last_write_time(dir + "/" + c.name, now - c.age);
  }
  pruneUploads(dir, base::Time::Now());
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/1-1-0123456789abcdef0123456789abcdef.png"));
  std::filesystem::remove_all(dir);
}

// A registry and a set of live links of the test's making.
class fakeReach : public replyReach {
 public:
  // Keyed by id; `order` holds the sequence in which sessions() returns them.
  std::map<std::string, registry::Session> records;
  std::vector<std::string> order;  // most recently seen first
  std::vector<std::string> attached;
  // Process id to the session attached by it; the session needs no record of its own.
  std::map<std::int64_t, std::string> byProcess;
  // Empty means that no session is linked.
  std::string latest;
  // Ids whose driver takes replies itself, without being in `attached`.
  std::set<std::string> ownRoute;

  // Adds a record and returns it for the caller to fill in. The reference stays valid through
  // later calls because std::map does not move its elements. The first record added counts as the
  // most recently seen, so the order of calls matters; an id added twice would be listed twice.
  registry::Session& add(const std::string& id) {
    order.push_back(id);
    auto& s = records[id];
    s.SessionID = id;
    return s;
  }
  std::optional<registry::Session> session(const std::string& id) override {
    // Uses find because operator[] would create a record for an unknown id.
    auto it = records.find(id);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  std::vector<registry::Session> sessions() override {
    std::vector<registry::Session> all;
    for (const auto& id : order) all.push_back(records[id]);
    return all;
  }
  std::vector<std::string> attachedSessions() override { return attached; }
  std::string attachedForProcess(std::int64_t pid) override {
    auto it = byProcess.find(pid);
    // Process 0 matches nothing, even if the map held an entry for it.
    return pid == 0 || it == byProcess.end() ? "" : it->second;
  }
  std::string mostRecentlyAttached() override { return latest; }
  bool driverTakesReplies(const registry::Session& s) override { return ownRoute.count(s.SessionID) > 0; }
  // An unset Harness counts as "claude", and the reasons expected below depend on this kind.
  std::string kindOf(const registry::Session& s) override { return s.Harness.empty() ? "claude" : s.Harness; }
};

TEST(ReplyTargetTest, AddressedSessionsResolveToTheOneThatTakesInput) {
  fakeReach reach;
  reach.add("aaaaaaaa-1").ContinuedIn = "bbbbbbbb-2";
  reach.add("bbbbbbbb-2").ContinuedIn = "cccccccc-3";
  reach.add("cccccccc-3");
  reach.add("loop-a").ContinuedIn = "loop-b";
  reach.add("loop-b").ContinuedIn = "loop-a";
  // Ten records, each pointing to the next; chain-10 is named but never added. Only eight links
  // are followed, so chain-0 ends at chain-8 and not at the chain's end.
  for (int i = 0; i < 10; ++i) reach.add("chain-" + std::to_string(i)).ContinuedIn = "chain-" + std::to_string(i + 1);
  reach.add("old-pane").ClaudePID = 4242;  // the same Claude Code process as "attached"
  reach.add("attached").ClaudePID = 4242;
  reach.add("lone").ClaudePID = 777;
  reach.add("continued-to-attached").ContinuedIn = "attached";
  reach.attached = {"attached"};
  reach.byProcess = {{4242, "attached"}};

  std::vector<std::string> lines;
  // Each line is copied into a string, since the view need not outlive the call.
  base::LogFunc logf([&](std::string_view line) { lines.emplace_back(line); });
  // An empty `line` means nothing may be logged, as when the target is the addressed id itself.
  // Log lines shorten ids to eight characters: "continued-to-attached" shows as "continue".
  struct Case {
    std::string addressed, target, line;
  } cases[] = {
      {"", "", ""},
      {"unknown-id", "unknown-id", ""},
      {"aaaaaaaa-1", "cccccccc-3", "reply for aaaaaaaa routed to cccccccc, where it was continued"},
      {"loop-a", "loop-a", ""},  // a cycle ends after eight links, back at the start
      {"chain-0", "chain-8", "reply for chain-0 routed to chain-8, where it was continued"},
      {"attached", "attached", ""},
      {"old-pane", "attached", "reply for old-pane routed to attached, same Claude Code process 4242"},
      {"lone", "lone", ""},
      {"continued-to-attached", "attached", "reply for continue routed to attached, where it was continued"},
  };
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_EQ(resolveTargetIn(reach, c.addressed, logf), c.target) << c.addressed;
    if (c.line.empty()) {
      EXPECT_THAT(lines, testing::IsEmpty()) << c.addressed;
    } else {
      // ElementsAre with one matcher also demands that exactly one line was logged.
      EXPECT_THAT(lines, testing::ElementsAre(testing::HasSubstr(c.line))) << c.addressed;
    }
  }
}

TEST(ReplyTargetTest, AReplyThatNamesNoSessionGoesToTheLastSpeakerThatCanTakeIt) {
  // Marks a session as having spoken at `ms`. The answer's other fields keep their defaults, since
  // the cases differ only in its time.
  auto answered = [](registry::Session& s, std::int64_t ms) {
    s.LastAnswer = protocol::Answer{};
    s.LastAnswer->ts = base::Time::UnixMilli(ms);
  };
  // `setUp` fills a fresh fakeReach. Either `target` or `reason` is empty in every case.
  struct Case {
    std::string name;
    std::function<void(fakeReach&)> setUp;
    std::string target, reason;
  } cases[] = {
      {"nothing at all", [](fakeReach&) {}, "", "no session has spoken yet, and none is reachable"},
      {"no speaker, one link", [](fakeReach& r) { r.latest = "linked"; }, "linked", ""},
      {"the latest answer wins over the latest seen",
       [&](fakeReach& r) {
         // Added first, so it is the one seen last, yet its answer at 1000 loses to the one at
         // 2000.
         answered(r.add("seen-last"), 1000);
         answered(r.add("spoke-last"), 2000);
         r.attached = {"seen-last", "spoke-last"};
       },
       "spoke-last", ""},
      {"equal answer times keep the one seen last",
       [&](fakeReach& r) {
         // On a tie the earlier entry in seen order stays; it takes a strictly later answer to
         // replace it.
         answered(r.add("seen-last"), 1000);
         answered(r.add("seen-before"), 1000);
         r.attached = {"seen-last", "seen-before"};
       },
       "seen-last", ""},
      {"a driver with its own route",
       [&](fakeReach& r) {
         auto& s = r.add("codex-1");
         s.Harness = "codex";
         answered(s, 1000);
         // The session is not in `attached`; its driver's own route is enough.
         r.ownRoute = {"codex-1"};
       },
       "codex-1", ""},
      {"another session of its process",
       [&](fakeReach& r) {
         auto& s = r.add("old");
         s.ClaudePID = 99;
         answered(s, 1000);
         // "new" has no record, so the target can only come from the process lookup.
         r.byProcess = {{99, "new"}};
       },
       "new", ""},
      {"Claude Code without a channel, by identity name",
       [&](fakeReach& r) {
         auto& s = r.add("abcdef0123");
         // Both a name and a project are set, to show that the name is the one used in the
         // sentence.
         s.Identity.name = "Juniper";
         s.Project = "web";
         answered(s, 1000);
         r.latest = "someone-else";  // a link elsewhere does not make it the target
       },
       "", "Juniper spoke last but cannot receive replies. Start it with the channel flag, or name a session explicitly"},
      {"by project",
       [&](fakeReach& r) {
         auto& s = r.add("abcdef0123");
         s.Project = "web";
         answered(s, 1000);
       },
       "", "web spoke last but cannot receive replies. Start it with the channel flag, or name a session explicitly"},
      {"another product, by short id",
       [&](fakeReach& r) {
         // With neither name nor project, the first eight characters of the id are used. The
         // advice on the channel flag is left out because this is not Claude Code.
         auto& s = r.add("abcdef0123");
         s.Harness = "antigravity";
         answered(s, 1000);
       },
       "", "abcdef01 spoke last but cannot receive replies. Name a session explicitly"},
  };
  for (const auto& c : cases) {
    fakeReach reach;
    c.setUp(reach);
    EXPECT_EQ(replyTargetIn(reach), std::make_pair(c.target, c.reason)) << c.name;
  }
}

}  // namespace
}  // namespace pellora::daemon
