/*
 * Checks the pieces and the scene nodes made from them, mostly by comparing exact text and JSON.
 * Each test builds its input by hand or through a turn, makes the piece, checks its line, weight
 * and flags, then calls its block function with an id such as "e1" and checks the node. Many also
 * pass the piece through problems, which composes a whole scene and validates it. Those that need
 * files write them to a temporary folder, and the video test also runs ffmpeg. Since dumps are
 * compared as strings, the order of keys is part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/strings.h"
#include "evidence/evidence.h"
#include "evidence/evidence_testing.h"
#include "scene/scene.h"

namespace pellora::evidence {
namespace {

using evtest::turnMaker;
using ::testing::ElementsAre;

// The problems the scene format finds in a scene of this one piece.
std::string problems(const piece& p) {
  // Works on a copy, so giving it an id leaves the caller's piece as it was. An empty answer means
  // that the validator found nothing; several problems are joined into one string, which then
  // shows up in the failure message.
  piece shown = p;
  shown.id = "e1";
  return base::Join(scene::Validate(roundTrip(compose({shown}, nullptr, Briefing{}))), "; ");
}

// The start of a PNG file: its signature and the header chunk.
std::string pngHeader(std::uint32_t w, std::uint32_t h) {
  // Just enough for stb_image to read the size: there is no image data behind the header, which is
  // all that Builder::aspect looks at.
  std::string out = "\x89PNG\r\n\x1a\n";
  // PNG numbers are four bytes with the highest first, so 1200 is written as 00 00 04 b0.
  auto be = [&out](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  // The length of the header's data: four bytes of width, four of height and the five below. The
  // chunk's name and checksum do not count.
  be(13);
  out += "IHDR";
  be(w);
  be(h);
  // The length is given because the bytes contain zeros, and a plain C string would end at the
  // first one.
  out += std::string("\x08\x02\x00\x00\x00", 5);
  be(0);  // the checksum, which the header reader does not check
  return out;
}

// The number keeps the names apart within a test; the rest is fixed, so a name can be foretold.
std::string uploadName(int n, const std::string& ext) {
  return "1712345678-" + std::to_string(n) + "-0123456789abcdef0123456789abcdef." + ext;
}

// A folder of uploads and a turn that sends them.
struct sender {
  // The uploads folder that builder() points at.
  evtest::tempDir dir;
  turnMaker m;
  // Goes up with each send, so two files of the same name get different uploads and neither
  // overwrites the other.
  int n = 0;
  // Does both halves of sending: it writes the bytes where the Builder will look for them and adds
  // a tool call to the turn whose result carries the note that sentFiles finds. Returns the
  // upload's name, which the tests need for the expected paths.
  std::string send(const std::string& name, const std::string& type, const std::string& bytes,
                   const std::string& caption = "") {
    // The upload takes its extension from the part of the name after the last dot.
    const std::string upload = uploadName(++n, name.substr(name.rfind('.') + 1));
    // The stream is a temporary, so it is closed and its bytes are written out by the end of this
    // statement, before anything reads the file.
    std::ofstream(dir.file(upload), std::ios::binary) << bytes;
    nlohmann::json note = {{"upload", upload}, {"name", name}, {"bytes", bytes.size()}, {"media_type", type}};
    // Without a caption the key is missing from the note, not empty.
    if (!caption.empty()) note["caption"] = caption;
    // The note stands on a line of its own after other text, so it has to be found within the
    // result, not only at its beginning.
    m.call("mcp__pellora__send_file", "{}", "Sent it.\npellora-sent-file: " + note.dump());
    return upload;
  }
  // Leaves Poster unset, so videos go to the list unless a test sets one.
  Builder builder() const {
    Builder b;
    b.Uploads = dir.path;
    return b;
  }
};

// The caption holds two spaces and a line feed, and both the line and the node are expected to
// have single spaces instead.
TEST(EvidenceBlocksTest, OnePictureIsTheBlock) {
  sender s;
  const std::string upload = s.send("shot.png", "image/png", pngHeader(1200, 800), "the  new\nheader");
  auto p = s.builder().filePiece(s.m.t);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "file");
  EXPECT_EQ(p->weight, 80);
  EXPECT_FALSE(p->failure);
  EXPECT_EQ(p->line, "sent shot.png (the new header)");
  json::Value node = p->block("e1");
  EXPECT_EQ(node["type"], "image");
  // A single picture comes without a stack, so the node has the picture's own id and not "e1".
  EXPECT_EQ(node["id"], "e1-img1");
  EXPECT_EQ(node["src"], "/uploads/" + upload);
  EXPECT_EQ(node["eyebrow"], "Sent · shot.png");
  EXPECT_EQ(node["caption"], "the new header");
  // 800 / 1200 cut to three decimals; rounding would give 0.667.
  EXPECT_EQ(node["aspect"], 0.666);
  EXPECT_EQ(problems(*p), "");
}

// Five files of different kinds are sent. The oldest is dropped, the PNG is drawn, and the other
// three become rows of one list.
TEST(EvidenceBlocksTest, PicturesAndOtherFilesMakeAStack) {
  sender s;
  s.send("old.txt", "text/plain", "x");
  const std::string png = s.send("shot.png", "image/png", pngHeader(100, 100));
  const std::string pdf = s.send("report.pdf", "application/pdf", "%PDF", "for you");
  s.send("photo.heic", "image/heic", "heic");
  s.send("clip.mp4", "video/mp4", "mp4");
  auto p = s.builder().filePiece(s.m.t);
  ASSERT_TRUE(p);
  // Only the last four files count; with several, no caption is added.
  EXPECT_EQ(p->line, "sent shot.png, report.pdf, photo.heic, clip.mp4");
  json::Value node = p->block("e2");
  EXPECT_EQ(node["type"], "stack");
  EXPECT_EQ(node["id"], "e2");
  EXPECT_EQ(node["spacing"], 10);
  // One image and one list: all the files that are not drawn share a single node.
  ASSERT_EQ(node["children"].size(), 2u);
  EXPECT_EQ(node["children"][0]["id"], "e2-img1");
  EXPECT_EQ(node["children"][0]["aspect"], 1.0);
  const json::Value& list = node["children"][1];
  EXPECT_EQ(list["type"], "list");
  EXPECT_EQ(list["id"], "e2-files");
  EXPECT_EQ(list["eyebrow"], "Sent");
  ASSERT_EQ(list["items"].size(), 3u);
  const json::Value& row = list["items"][0];
  EXPECT_EQ(row["id"], "e2-f1");
  EXPECT_EQ(row["title"], "report.pdf");
  EXPECT_EQ(row["tag"], "pdf");
  EXPECT_EQ(row["detail"], "for you");
  // The url must hold the upload's name, not the name the file was sent under.
  EXPECT_EQ(row["ref"].dump(), R"({"kind":"upload","id":")" + pdf + R"(","url":"/uploads/)" + pdf + R"("})");
  EXPECT_EQ(list["items"][1]["tag"], "image");  // a HEIC picture is listed, not drawn
  EXPECT_EQ(list["items"][2]["tag"], "video");  // no still without a Poster
  EXPECT_FALSE(list["items"][1].contains("detail"));
  EXPECT_EQ(problems(*p), "");
}

// The limits are tested from both sides. 2000 / 100 is 20 and 50 / 1000 is 0.05, so both are
// refused, while 1000 / 100 is exactly 10 and still counts. A width of 0 has to be caught before
// the division.
TEST(EvidenceBlocksTest, AspectOfPictures) {
  sender s;
  struct tc {
    const char* what;
    std::string bytes;
    double aspect;
  };
  const tc cases[] = {
      {"wide", pngHeader(1200, 800), 0.666},
      {"tall beyond ten", pngHeader(100, 2000), 0},
      {"flat beyond a tenth", pngHeader(1000, 50), 0},
      {"exactly ten", pngHeader(100, 1000), 10},
      {"no width", pngHeader(0, 50), 0},
      {"not a picture it knows", "RIFF\x10\0\0\0WEBPVP8 ", 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    // Always named as a PNG: aspect goes by the bytes, never by the name or the media type.
    const std::string upload = s.send("a.png", "image/png", c.bytes);
    EXPECT_EQ(s.builder().aspect(upload), c.aspect);
  }
  // With an empty Uploads it answers before it tries to open anything.
  EXPECT_EQ(Builder{}.aspect(uploadName(1, "png")), 0) << "no uploads folder";
  EXPECT_EQ(s.builder().aspect("missing.png"), 0);
}

// Runs the real path from a video to its still, then the same turn with a Poster that fails.
TEST(EvidenceBlocksTest, AVideoIsDrawnAsItsStill) {
  // The video and its still are both made with ffmpeg, so without it there is nothing to test and
  // the test is skipped, not failed.
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  sender s;
  // The names are made here and not by send, because ffmpeg writes the files itself. The numbers 7
  // and 8 keep the video and its still apart.
  const std::string video = uploadName(7, "mp4");
  const std::string made =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -pix_fmt yuv420p " + s.dir.file(video);
  ASSERT_EQ(std::system(made.c_str()), 0);
  // The tool is called by its bare name here, while send uses the prefixed one; a file sent under
  // either must be found.
  s.m.call(
      "send_file", "{}",
      "pellora-sent-file: " +
          nlohmann::json({{"upload", video}, {"name", "demo.mp4"}, {"bytes", 1}, {"media_type", "video/mp4"}}).dump());
  Builder b = s.builder();
  const std::string still = uploadName(8, "jpg");
  // Answers the still's name if ffmpeg made it and an empty string otherwise, which is how
  // filePiece learns that there is none. It captures by reference, which holds because it is
  // called only within this test.
  b.Poster = [&](const std::string& upload) {
    const std::string cmd = "ffmpeg -v error -y -i " + s.dir.file(upload) + " -frames:v 1 " + s.dir.file(still);
    return std::system(cmd.c_str()) == 0 ? still : std::string();
  };
  auto p = b.filePiece(s.m.t);
  ASSERT_TRUE(p);
  json::Value node = p->block("e1");
  EXPECT_EQ(node["type"], "image");
  EXPECT_EQ(node["src"], "/uploads/" + still);
  EXPECT_EQ(node["eyebrow"], "Demo · demo.mp4");
  // 240 / 320, read from the still.
  EXPECT_EQ(node["aspect"], 0.75);

  // A video whose still cannot be made is a row of the list.
  b.Poster = [](const std::string&) { return std::string(); };
  // The piece has to be made anew: Poster is asked in filePiece, not when the block is drawn.
  p = b.filePiece(s.m.t);
  ASSERT_TRUE(p);
  // The list is the only node, so its items are found directly on it.
  EXPECT_EQ(p->block("e1")["items"][0]["tag"], "video");
}

// Covers a passed run, a failed one with more rows than are shown, and a go test run.
TEST(EvidenceBlocksTest, TestsChecklist) {
  testRun passed{.Command = "pytest", .Runner = "pytest", .Failed = false, .Summary = "10 passed", .Rows = {}};
  auto p = testsPiece(passed);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->line, "pytest passed: 10 passed");
  EXPECT_EQ(p->weight, 70);
  EXPECT_FALSE(p->failure);
  EXPECT_EQ(
      p->block("e1").dump(),
      R"({"type":"checklist","id":"e1","eyebrow":"Tests · pytest","items":[{"id":"e1-sum","title":"10 passed","checked":true,"tone":"green"}]})");

  // Ten failures against two limits: the line names three of them and the block shows six.
  testRun failed{.Command = "pytest", .Runner = "pytest", .Failed = true, .Summary = "10 failed, 2 passed", .Rows = {}};
  for (int i = 1; i <= 10; ++i) {
    // The second row has no detail, to show that the key is still written, with an empty string.
    failed.Rows.push_back({.Name = "test_" + std::to_string(i), .Passed = false, .Detail = i == 2 ? "" : "tests/t.py"});
  }
  p = testsPiece(failed);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->line, "pytest failed: 10 failed, 2 passed; failing: test_1, test_2, test_3");
  EXPECT_EQ(p->weight, 85);
  EXPECT_TRUE(p->failure);
  json::Value node = p->block("e3");
  // The summary and six failed tests.
  ASSERT_EQ(node["items"].size(), 7u);
  EXPECT_EQ(node["items"][0]["checked"], false);
  EXPECT_EQ(node["items"][0]["tone"], "red");
  EXPECT_EQ(node["items"][1].dump(),
            R"({"id":"e3-r1","title":"test_1","checked":false,"tone":"red","detail":"tests/t.py"})");
  EXPECT_EQ(node["items"][2]["detail"], "");
  EXPECT_EQ(node["items"][6]["id"], "e3-r6");
  EXPECT_EQ(problems(*p), "");

  // A Go run names no tests in its line; its failed packages are rows.
  testRun go{.Command = "go test ./...",
             .Runner = "go test",
             .Failed = true,
             .Summary = "1 package passed, 1 failed",
             .Rows = {{.Name = "example.com/a", .Passed = true, .Detail = "0.3s"},
                      {.Name = "example.com/b", .Passed = false, .Detail = "0.1s"}}};
  p = testsPiece(go);
  EXPECT_EQ(p->line, "go test failed: 1 package passed, 1 failed");
  node = p->block("e1");
  // The summary and the failed package. The passed one is left out, and the failed one is still
  // listed although the line does not name it.
  ASSERT_EQ(node["items"].size(), 2u);
  EXPECT_EQ(node["items"][1]["title"], "example.com/b");
}

// The first two tasks are completed, the third is in progress and the other eight are pending,
// which covers each kind of row and runs past the limit.
TEST(EvidenceBlocksTest, TasksAgentsAndSnippets) {
  std::vector<task> tasks;
  for (int i = 1; i <= 11; ++i) {
    tasks.push_back({.Text = "step " + std::to_string(i),
                     .Status = i <= 2   ? "completed"
                               : i == 3 ? "in_progress"
                                        : "pending"});
  }
  auto p = tasksPiece(tasks);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->line, "the session's task list, 2 of 11 done");
  EXPECT_EQ(p->weight, 60);
  json::Value node = p->block("e1");
  EXPECT_EQ(node["eyebrow"], "Where it stands · 2 of 11 done");
  // Eight rows and the note for the remaining three.
  ASSERT_EQ(node["items"].size(), 9u);
  // The id stands last because checklist adds it after the row has been filled in.
  EXPECT_EQ(node["items"][0].dump(), R"({"title":"step 1","checked":true,"id":"e1-1"})");
  EXPECT_EQ(node["items"][2].dump(), R"({"title":"step 3","checked":false,"tone":"amber","tag":"now","id":"e1-3"})");
  EXPECT_EQ(node["items"][3].dump(), R"({"title":"step 4","checked":false,"id":"e1-4"})");
  EXPECT_EQ(node["items"][8].dump(), R"({"id":"e1-more","note":"and 3 more"})");
  EXPECT_EQ(problems(*p), "");
  // Exactly at the limit all the rows fit, and the note must not appear.
  tasks.resize(8);
  EXPECT_EQ(tasksPiece(tasks)->block("e1")["items"].size(), 8u);

  // The first agent has both flags set, and must be shown and counted as running.
  auto a = agentsPiece({{.Description = "search", .Running = true, .Failed = true},
                        {.Description = "review", .Running = false, .Failed = true},
                        {.Description = "write", .Running = false, .Failed = false}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->line, "3 agents started, 1 still running");
  EXPECT_EQ(a->weight, 55);
  node = a->block("e2");
  EXPECT_EQ(node["eyebrow"], "Agents · 1 running");
  EXPECT_EQ(node["items"][0]["tag"], "running");
  EXPECT_EQ(node["items"][1]["tag"], "failed");
  // A finished agent has neither tone nor tag.
  EXPECT_EQ(node["items"][2].dump(), R"({"title":"write","checked":true,"id":"e2-3"})");
  // One agent is written in the singular, and with none running the second half of the line is
  // left out.
  EXPECT_EQ(agentsPiece({{.Description = "x", .Running = false, .Failed = false}})->line, "1 agent started");

  auto cmd = snippetPiece({.Lang = "shell", .Source = "npm install\nnpm start", .Shell = true});
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->kind, "command");
  EXPECT_EQ(cmd->weight, 75);
  // The line stops at the first line feed, while the node below keeps both commands.
  EXPECT_EQ(cmd->line, "a command it gave you to run: npm install");
  EXPECT_EQ(
      cmd->block("e1").dump(),
      R"({"type":"stack","id":"e1","spacing":6,"children":[{"type":"text","id":"e1-eyebrow","text":"To run","role":"eyebrow"},{"type":"text","id":"e1-cmd","text":"npm install\nnpm start","role":"mono","lines":15}]})");
  auto code = snippetPiece({.Lang = "", .Source = "x = 1", .Shell = false});
  EXPECT_EQ(code->kind, "code");
  EXPECT_EQ(code->weight, 50);
  EXPECT_EQ(code->line, "code it wrote out for you: x = 1");
  // With no language given, the node has no such key.
  EXPECT_EQ(code->block("e1").dump(),
            R"({"type":"code","id":"e1","eyebrow":"From the session","first_line":1,"source":"x = 1","wrap":true})");
  EXPECT_EQ(snippetPiece({.Lang = "go", .Source = "x := 1", .Shell = false})->block("e1")["language"], "go");
  EXPECT_EQ(problems(*code), "");
  EXPECT_EQ(problems(*cmd), "");
}

// Both ends are included and each line ends with a line feed, so the text can be put together with
// others without joining two lines.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// Each case gives both texts, the marked lines expected and the zero-based index of the first of
// them. Between them they cover changes at either end, where less context is left, an empty side,
// and closing line feeds, which must not count as a change.
TEST(EvidenceChangesTest, Hunks) {
  struct tc {
    const char* what;
    std::string oldText, newText;
    std::vector<std::string> lines;
    std::size_t first;
  };
  std::string changed = numbered(1, 30);
  changed = base::Replace(changed, "line 10\n", "line ten\n", 1);
  const tc cases[] = {
      {"line 10 of 30",
       numbered(1, 30),
       changed,
       {" line 8", " line 9", "-line 10", "+line ten", " line 11", " line 12"},
       7},
      {"at the first line", "a\nb\nc\nd", "A\nb\nc\nd", {"-a", "+A", " b", " c"}, 0},
      {"at the second line", "a\nb\nc", "a\nB\nc", {" a", "-b", "+B", " c"}, 0},
      {"at the end", "a\nb\nc\nd", "a\nb\nc\nD", {" b", " c", "-d", "+D"}, 1},
      {"written whole", "", "x\ny\n", {"+x", "+y"}, 0},
      {"only removed", "a\nb", "", {"-a", "-b", "+"}, 0},
      {"a closing line feed only", "a\nb\n", "a\nb", {" a", " b"}, 0},
      {"a line both keep inside", "a\nkeep\nb", "A\nkeep\nB", {"-a", "-keep", "-b", "+A", "+keep", "+B"}, 0},
      {"tabs and carriage returns stay", "\tx\r", "\ty\r", {"-\tx\r", "+\ty\r"}, 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    hunkLines h = hunk(c.oldText, c.newText);
    EXPECT_EQ(h.lines, c.lines);
    EXPECT_EQ(h.first, c.first);
  }
}

// Follows one edit to its exact node, then the limit on the length, then the reasons for which an
// edit is passed over.
TEST(EvidenceChangesTest, DiffPiece) {
  evtest::tempDir dir;
  std::string passage = numbered(1, 30);
  std::string changed = base::Replace(passage, "line 10\n", "line ten\n", 1);
  // Three lines before the passage, and the passage a second time later.
  std::ofstream(dir.file("a.py")) << "head\nhead\nhead\n" << changed << changed;
  // Add and Del are both 30, yet the piece must say +1 −1: it counts the lines of the hunk and not
  // what the edit claims.
  edit e{.Path = "src/a.py",
         .Abs = dir.file("a.py"),
         .Created = false,
         .Add = 30,
         .Del = 30,
         .OldText = passage,
         .NewText = changed};
  auto p = diffPiece({e});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "diff");
  EXPECT_EQ(p->weight, 50);
  EXPECT_EQ(p->line, "a change to src/a.py, +1 −1");
  // Three lines stand before the passage and seven of its own are skipped, so the first line shown
  // is 3 + 7 + 1 = 11. The second copy of the passage, further down, plays no part.
  EXPECT_EQ(
      p->block("e4").dump(),
      R"({"type":"diff","id":"e4","path":"src/a.py","status":"modified","change":"+1 −1","first_line":11,"source":" line 8\n line 9\n-line 10\n+line ten\n line 11\n line 12","wrap":true,"language":"python"})");
  EXPECT_EQ(problems(*p), "");

  // Written whole: 25 lines are shown from the line they begin on; 41 are too many.
  std::ofstream(dir.file("new.txt")) << numbered(1, 25);
  std::ofstream(dir.file("long.txt")) << numbered(1, 41);
  edit written{.Path = "new.txt",
               .Abs = dir.file("new.txt"),
               .Created = true,
               .Add = 25,
               .Del = 0,
               .OldText = "",
               .NewText = numbered(1, 25)};
  // One line over the limit of 40, though the passage is found in the file.
  edit tooLong{.Path = "long.txt",
               .Abs = dir.file("long.txt"),
               .Created = true,
               .Add = 41,
               .Del = 0,
               .OldText = "",
               .NewText = numbered(1, 41)};
  // The edit that is too long comes first, so a result proves that the search went on to the next
  // one.
  p = diffPiece({tooLong, written});
  ASSERT_TRUE(p);
  json::Value node = p->block("e1");
  EXPECT_EQ(node["change"], "+25 −0");
  EXPECT_EQ(node["first_line"], 1);
  // The status of a diff is "modified" even for an edit that created its file; only the file tree
  // tells the two apart.
  EXPECT_EQ(node["status"], "modified");
  EXPECT_FALSE(node.contains("language"));
  EXPECT_FALSE(diffPiece({tooLong}));

  // Passed over: only removing, no longer in the file, no file, no change.
  edit removed{.Path = "a.py",
               .Abs = dir.file("a.py"),
               .Created = false,
               .Add = 0,
               .Del = 2,
               .OldText = "line 1\n",
               .NewText = ""};
  // This and the next edit are copies of one that works, each with a single field changed, so that
  // field alone is the reason for passing it over.
  edit gone = written;
  gone.NewText = "not there";
  edit missing = written;
  missing.Abs = dir.file("missing.txt");
  // Differs only in the closing line feed. Its text is found in the file, but the hunk has nothing
  // added or removed.
  edit same{.Path = "a.py",
            .Abs = dir.file("a.py"),
            .Created = false,
            .Add = 1,
            .Del = 1,
            .OldText = "line 2\n",
            .NewText = "line 2"};
  // All four are given at once; if just one of them were accepted, there would be a piece.
  EXPECT_FALSE(diffPiece({removed, gone, missing, same}));
}

TEST(EvidenceChangesTest, OnlyARegularFileOfAtMostFourMiBIsRead) {
  evtest::tempDir dir;
  // A string of exactly 4 MiB, from which both files are cut.
  const std::string limit(std::size_t{4} << 20, 'x');
  // Four bytes of "new" and its line feed, with four bytes taken off the filler, make exactly 4
  // MiB. The next file takes off only three and is one byte over.
  std::ofstream(dir.file("at.txt")) << "new\n" << limit.substr(4);
  std::ofstream(dir.file("over.txt")) << "new\n" << limit.substr(3);
  edit at{.Path = "at.txt",
          .Abs = dir.file("at.txt"),
          .Created = false,
          .Add = 1,
          .Del = 1,
          .OldText = "old",
          .NewText = "new"};
  edit over = at;
  over.Abs = dir.file("over.txt");
  EXPECT_TRUE(diffPiece({at}));
  EXPECT_FALSE(diffPiece({over}));

  // A path that is no regular file is not read: a pipe would never end.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  edit pipe = at;
  pipe.Abs = dir.file("pipe");
  // If diffPiece opened the pipe, it would wait for a writer that never comes, and the test would
  // hang rather than fail.
  EXPECT_FALSE(diffPiece({pipe}));
}

// The edit comes from a tool call with a relative path, so this also tests how edits and diffPiece
// work together: the first turns the path into an absolute one if it can, and the second reads
// only absolute paths.
TEST(EvidenceChangesTest, ARelativePathIsReadInTheSessionsFolder) {
  evtest::tempDir session;
  (void)base::MkdirAll(session.file("src"), 0700);
  // The changed text is on the third line, with two line feeds before it, which gives the
  // first_line of 3 below.
  std::ofstream(session.file("src/app.go")) << "package app\n\nvar x = 2\n";
  turnMaker m;
  m.call("Edit", R"({"file_path":"src/app.go","old_string":"var x = 1","new_string":"var x = 2"})", "ok");
  auto list = Builder{}.edits(m.t, session.path);
  ASSERT_EQ(list.size(), 1u);
  // The path shown stays as the tool was given it; only Abs is joined with the folder.
  EXPECT_EQ(list[0].Path, "src/app.go");
  auto p = diffPiece(list);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->block("e1")["first_line"], 3);
  EXPECT_EQ(p->block("e1")["language"], "go");

  // Without the session's folder the path is not read here, where the
  // daemon runs.
  list = Builder{}.edits(m.t, "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Abs, "");
  EXPECT_FALSE(diffPiece(list));
}

// Fifteen files against twelve rows, so the total and the tree cover different numbers of files.
TEST(EvidenceChangesTest, EditsFileTree) {
  std::vector<edit> edits;
  for (int i = 1; i <= 15; ++i) {
    edits.push_back({.Path = "src/f" + std::to_string(i) + ".go",
                     .Abs = "",
                     .Created = i == 1,
                     .Add = i,
                     .Del = 1,
                     .OldText = "",
                     .NewText = ""});
  }
  // The second file has no counts, so its row must have no change. It also lowers the sums: 1 to
  // 15 add up to 120, less 2 is 118, and the deletions fall from 15 to 14.
  edits[1].Add = 0;
  edits[1].Del = 0;
  auto p = editsPiece(edits, std::string(100, 'p'));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "edits");
  EXPECT_EQ(p->weight, 45);
  EXPECT_EQ(p->line, "changed 15 files, about +118 −14");
  json::Value node = p->block("e5");
  EXPECT_EQ(node["type"], "filetree");
  EXPECT_EQ(node["eyebrow"], "Changed this turn");
  // Cut to 80 characters, of which the ellipsis is one.
  EXPECT_EQ(node["root"], std::string(79, 'p') + "…");
  ASSERT_EQ(node["files"].size(), 12u);
  EXPECT_EQ(node["files"][0].dump(), R"({"id":"e5-1","path":"src/f1.go","status":"added","change":"+1 −1"})");
  EXPECT_EQ(node["files"][1].dump(), R"({"id":"e5-2","path":"src/f2.go","status":"modified"})");
  EXPECT_EQ(node["files"][11]["id"], "e5-12");
  EXPECT_EQ(problems(*p), "");

  // A single file is written in the singular, and an empty project leaves out the root.
  p = editsPiece({edits[0]}, "");
  EXPECT_EQ(p->line, "changed 1 file, about +1 −1");
  EXPECT_FALSE(p->block("e1").contains("root"));
  EXPECT_FALSE(editsPiece({}, "app"));
}

// An open, named pull request that differs between cases only in its checks. Tests of other states
// change the fields afterwards.
pullRequest pr(std::vector<std::string> conclusions) {
  pullRequest out{.Repo = "acme/shop",
                  .Number = 12,
                  .Title = "Fix the cart",
                  .State = "open",
                  .Draft = false,
                  .Additions = 12,
                  .Deletions = 3,
                  .ChangedFiles = 2,
                  .URL = "https://github.com/acme/shop/pull/12",
                  .MergedAt = std::nullopt,
                  .Checks = {},
                  .Named = true,
                  .Guessed = false};
  for (std::size_t i = 0; i < conclusions.size(); ++i) {
    // The checks are numbered in the order given, so a test can tell which of them reached the
    // block.
    out.Checks.push_back({.Name = "check " + std::to_string(i + 1), .Conclusion = conclusions[i]});
  }
  return out;
}

// Runs through what the checks can add up to, including failures and running checks together,
// where only the failures are mentioned.
TEST(EvidenceGitHubBlocksTest, PullRequests) {
  struct tc {
    const char* what;
    pullRequest pr;
    std::string lineEnd;
    std::string checkTag;  // "text tone", or "" for none
    std::int64_t weight;
  };
  const tc cases[] = {
      {"failing", pr({"failure", "pending", "success", "failure", "success", "success"}), ", 2 checks failing",
       "2 failing red", 85},
      {"one failing", pr({"failure"}), ", 1 checks failing", "1 failing red", 85},
      {"running", pr({"success", "pending"}), ", checks running", "checks running amber", 65},
      {"passing", pr({"success", "skipped"}), ", checks passing", "checks pass green", 65},
      {"no checks", pr({}), "+12 −3", "", 65},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = prPiece(c.pr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, "pr");
    EXPECT_TRUE(p->line.starts_with("pull request acme/shop#12 \"Fix the cart\", open, +12 −3")) << p->line;
    // Without checks the line ends with the change counts, which is why that case expects "+12 −3"
    // here.
    EXPECT_TRUE(p->line.ends_with(c.lineEnd)) << p->line;
    EXPECT_EQ(p->weight, c.weight);
    // In these cases a weight of 85 occurs only with failing checks, so it also serves to tell
    // whether a failure and a stack are expected.
    EXPECT_EQ(p->failure, c.weight == 85);
    EXPECT_TRUE(p->named);
    EXPECT_EQ(p->hint, "");
    json::Value node = p->block("e2");
    // The cards are the first child of the stack when checks failed, and otherwise the node
    // itself.
    const json::Value& cards = node["type"] == "stack" ? node["children"][0] : node;
    const json::Value& tags = cards["items"][0]["tags"];
    EXPECT_EQ(tags[0].dump(), R"({"text":"open","tone":"accent"})");
    // The state always has a tag; the second one is there only if there are checks.
    ASSERT_EQ(tags.size(), c.checkTag.empty() ? 1u : 2u);
    if (!c.checkTag.empty()) {
      EXPECT_EQ(tags[1]["text"].get<std::string>() + " " + tags[1]["tone"].get<std::string>(), c.checkTag);
    }
    EXPECT_EQ(node["type"], c.weight == 85 ? "stack" : "cards");
    EXPECT_EQ(problems(*p), "");
  }

  auto p = prPiece(pr({"failure", "pending", "success", "failure"}));
  json::Value node = p->block("e2");
  // The stack has the suffix because the cards inside it keep the bare id.
  EXPECT_EQ(node["id"], "e2-s");
  EXPECT_EQ(node["spacing"], 10);
  EXPECT_EQ(
      node["children"][0].dump(),
      R"({"type":"cards","id":"e2","eyebrow":"Pull request","items":[{"id":"e2-pr","title":"Fix the cart","detail":"shop #12 · +12 −3 · 2 files","tags":[{"text":"open","tone":"accent"},{"text":"2 failing","tone":"red"}],"ref":{"kind":"pr","id":"acme/shop#12","url":"https://github.com/acme/shop/pull/12"}}]})");
  // The failed checks are the first and the fourth, yet their ids are c1 and c2: the rows shown
  // are numbered, not the checks.
  EXPECT_EQ(
      node["children"][1].dump(),
      R"({"type":"checklist","id":"e2-checks","eyebrow":"CI","items":[{"id":"e2-c1","title":"check 1","checked":false,"tone":"red","tag":"failed"},{"id":"e2-c2","title":"check 4","checked":false,"tone":"red","tag":"failed"}]})");

  // Nine failed checks: six rows, while the line and the tag count nine.
  p = prPiece(pr(std::vector<std::string>(9, "failure")));
  EXPECT_TRUE(p->line.ends_with(", 9 checks failing"));
  node = p->block("e1");
  EXPECT_EQ(node["children"][1]["items"].size(), 6u);
  EXPECT_EQ(node["children"][0]["items"][0]["tags"][1]["text"], "9 failing");
}

// Takes one request from draft to closed, and then a merged one with a guessed repository and a
// date.
TEST(EvidenceGitHubBlocksTest, PullRequestStatesDatesAndGuesses) {
  pullRequest draft = pr({});
  draft.Draft = true;
  auto p = prPiece(draft);
  EXPECT_TRUE(base::Contains(p->line, "\", draft, "));
  EXPECT_EQ(p->block("e1")["items"][0]["tags"][0].dump(), R"({"text":"draft","tone":"neutral"})");
  // Draft is still set, but it no longer counts once the request is closed.
  draft.State = "closed";
  EXPECT_EQ(prPiece(draft)->block("e1")["items"][0]["tags"][0].dump(), R"({"text":"closed","tone":"red"})");

  pullRequest merged = pr({});
  merged.State = "merged";
  // Late on May 3 where it was merged, May 4 in UTC.
  merged.MergedAt = *base::ParseRFC3339("2026-05-03T22:30:00-05:00");
  // A repository without an owner is shown whole in the card's detail.
  merged.Repo = "shop";
  merged.Guessed = true;
  p = prPiece(merged);
  // pr sets Named, so this shows that a guess overrides it.
  EXPECT_FALSE(p->named);
  EXPECT_EQ(p->hint, " (found by its number alone in the session's own repository, so it may be a different one)");
  json::Value card = p->block("e1")["items"][0];
  // The date is formatted in the offset it was given in. Converted to UTC it would be the next
  // day.
  EXPECT_EQ(card["date"], "May 3");
  EXPECT_EQ(card["tags"][0].dump(), R"({"text":"merged","tone":"green"})");
  EXPECT_EQ(card["detail"], "shop #12 · +12 −3 · 2 files");
  EXPECT_FALSE(prPiece(pr({}))->block("e1")["items"][0].contains("date"));
  EXPECT_EQ(problems(*p), "");
}

// The same issue is drawn twice: first with boxes, as a checklist, and then without them, as a
// card.
TEST(EvidenceGitHubBlocksTest, Issues) {
  issue is{.Repo = "acme/shop",
           .Number = 7,
           .Title = "Cart totals",
           .State = "open",
           .URL = "https://github.com/acme/shop/issues/7",
           .Boxes = {},
           .Named = false,
           .Guessed = false};
  // Ticks boxes 1, 4, 7 and 10, which gives the 4 of 10 expected below.
  for (int i = 1; i <= 10; ++i) is.Boxes.push_back({.Text = "box " + std::to_string(i), .Checked = i % 3 == 1});
  auto p = issuePiece(is);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "issue");
  EXPECT_EQ(p->weight, 40);
  EXPECT_FALSE(p->named);
  EXPECT_EQ(p->line, "issue acme/shop#7 \"Cart totals\", open, 4 of 10 criteria checked");
  json::Value node = p->block("e3");
  EXPECT_EQ(node["type"], "checklist");
  EXPECT_EQ(node["eyebrow"], "Issue #7 · 4 of 10 done");
  // Eight boxes and the note about the other two.
  ASSERT_EQ(node["items"].size(), 9u);
  EXPECT_EQ(node["items"][0].dump(), R"({"title":"box 1","checked":true,"id":"e3-1"})");
  EXPECT_EQ(node["items"][8]["note"], "and 2 more");
  EXPECT_EQ(problems(*p), "");

  // Without boxes the line loses its count of criteria, and the block changes from a checklist to
  // a card with a ref.
  is.Boxes.clear();
  is.Named = true;
  p = issuePiece(is);
  EXPECT_TRUE(p->named);
  EXPECT_EQ(p->line, "issue acme/shop#7 \"Cart totals\", open");
  EXPECT_EQ(
      p->block("e3").dump(),
      R"({"type":"cards","id":"e3","eyebrow":"Issue","items":[{"id":"e3-is","title":"Cart totals","detail":"issue #7 · open","ref":{"kind":"issue","id":"acme/shop#7","url":"https://github.com/acme/shop/issues/7"}}]})");
  EXPECT_EQ(problems(*p), "");
}

}  // namespace
}  // namespace pellora::evidence
