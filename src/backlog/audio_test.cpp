/*
 * Exercises the audio store against real files in a fresh temporary directory: what Put writes,
 * what Get reads back, and what Remove, Keep and the byte budget delete. Most tests go through
 * AudioFixture, which opens a store on an "audio" subdirectory and can plant files there directly,
 * with a chosen size and age. Many checks compare the whole directory listing, so a leftover
 * temporary file fails them too. The last two tests cover a store without a directory and the
 * error texts.
 */
#include "backlog/audio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backlog/dir_testing.h"

namespace pellora::backlog {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::string Text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

struct AudioFixture {
  explicit AudioFixture(std::int64_t max_bytes = 0) {
    auto made = NewAudioStore(dir.Path("audio"), max_bytes);
    EXPECT_TRUE(made.has_value());
    store = std::move(*made);
  }
  std::string File(const std::string& name) const { return dir.Path("audio/" + name); }
  std::vector<std::string> Names() const { return TestDir::Names(dir.Path("audio")); }
  // A file of `size` bytes last changed `age` ago.
  void Plant(const std::string& name, std::size_t size, std::chrono::seconds age) const {
    TestDir::Write(File(name), std::string(size, 'x'));
    // Set after the write, because writing the file would set its time to the present again.
    std::filesystem::last_write_time(File(name), std::filesystem::file_time_type::clock::now() - age);
  }

  // Declared before the store, so the directory exists when the store opens and is removed only
  // after the store is destroyed.
  TestDir dir;
  std::unique_ptr<AudioStore> store;
};

TEST(AudioStoreTest, StoresOnePrivateFilePerIDAndReadsItBack) {
  AudioFixture f;
  EXPECT_TRUE(f.store->Enabled());
  EXPECT_EQ(TestDir::Perm(f.dir.Path("audio")), 0700u);
  // An empty id or empty audio counts as success, yet no file appears.
  ASSERT_TRUE(f.store->Put("", Bytes("abc"), "audio/mpeg"));
  ASSERT_TRUE(f.store->Put("u7", {}, "audio/mpeg"));
  EXPECT_TRUE(f.Names().empty());

  ASSERT_TRUE(f.store->Put("u7", Bytes("ID3 clip"), "audio/mpeg"));
  EXPECT_EQ(f.Names(), std::vector<std::string>{"u7.mp3"});
  EXPECT_EQ(TestDir::Perm(f.File("u7.mp3")), 0600u);
  auto got = f.store->Get("u7");
  EXPECT_EQ(Text(got.bytes), "ID3 clip");
  EXPECT_EQ(got.type, "audio/mpeg");
  EXPECT_EQ(f.store->Bytes(), 8);

  // Stored again as another type, the id keeps only the new file.
  ASSERT_TRUE(f.store->Put("u7", Bytes("RIFF"), "audio/wav"));
  EXPECT_EQ(f.Names(), std::vector<std::string>{"u7.wav"});
  EXPECT_EQ(f.store->Get("u7").type, "audio/wav");
}

TEST(AudioStoreTest, FileNamesComeFromTheEscapedIDAndTheMediaType) {
  struct Case {
    std::string id;
    std::string type;
    std::string file;
    // The type Get reports can differ from the one given to Put: audio/ogg comes back as
    // audio/opus.
    std::string read_type;
  };
  // The two bytes of the second id form one character and give one underscore; the stray \xff in
  // the third gives one of its own, next to the underscore that was already there.
  const Case cases[] = {
      {"a/b.c", "audio/mpeg", "a_b_c.mp3", "audio/mpeg"},
      {"\xc3\xa9", "audio/mp3", "_.mp3", "audio/mpeg"},
      {"u-1_\xff", "audio/x-wav", "u-1__.wav", "audio/wav"},
      {"u2", "audio/ogg", "u2.opus", "audio/opus"},
      {"u3", "audio/L16", "u3.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new directory for each case, so the listing holds that case's file alone.
    AudioFixture f;
    ASSERT_TRUE(f.store->Put(c.id, Bytes("data"), c.type));
    EXPECT_EQ(f.Names(), std::vector<std::string>{c.file});
    EXPECT_EQ(f.store->Get(c.id).type, c.read_type);
  }
}

TEST(AudioStoreTest, HalfWrittenAndEmptyFilesAreNoAudio) {
  AudioFixture f;
  f.Plant("u1.mp3.tmp", 5, std::chrono::seconds(0));
  f.Plant("u2.mp3", 0, std::chrono::seconds(0));
  f.Plant("u10.mp3", 5, std::chrono::seconds(0));  // another id that u1's files must not include
  for (const char* id : {"u1", "u2", "u3"}) {
    auto got = f.store->Get(id);
    EXPECT_TRUE(got.bytes.empty()) << id;
    EXPECT_EQ(got.type, "") << id;
  }

  // Removing u1 also takes its leftover temporary file, although Get found no audio for that id.
  // The empty u2.mp3 belongs to another id and stays.
  f.store->Remove("u1");
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"u10.mp3", "u2.mp3"}));
}

TEST(AudioStoreTest, KeepDeletesEveryFileOfOtherIDs) {
  AudioFixture f;
  for (const char* name : {"u1.mp3", "u1.mp3.tmp", "u2.wav", "notes.txt"}) f.Plant(name, 3, std::chrono::seconds(0));
  std::filesystem::create_directory(f.File("sub"));
  const std::vector<std::string> keep{"u1"};
  // Keeping u1 spares its finished file only: u1.mp3.tmp goes, and so does notes.txt. The
  // subdirectory is left alone, even when the list is empty.
  f.store->Keep(keep);
  EXPECT_EQ(f.Names(), (std::vector<std::string>{"sub", "u1.mp3"}));

  f.store->Keep({});
  EXPECT_EQ(f.Names(), std::vector<std::string>{"sub"});
}

TEST(AudioStoreTest, TrimmingDeletesTheOldestFilesUntilTheBudgetHolds) {
  AudioFixture f(/*max_bytes=*/10);
  f.Plant("u1.mp3", 6, std::chrono::seconds(300));
  f.Plant("u2.mp3", 6, std::chrono::seconds(200));
  // Three clips of 6 bytes make 18 against a budget of 10. Without u1, the oldest, 12 remain,
  // still too many; without u2 as well, 6 remain and trimming stops.
  ASSERT_TRUE(f.store->Put("u3", Bytes("sixsix"), "audio/mpeg"));
  EXPECT_EQ(f.Names(), std::vector<std::string>{"u3.mp3"});
  EXPECT_EQ(f.store->Bytes(), 6);

  // A clip larger than the whole budget goes again, after every older
  // file, and that is no error.
  ASSERT_TRUE(f.store->Put("u4", Bytes("elevenbytes"), "audio/mpeg"));
  // The new clip has 11 bytes: dropping u3 brings 17 down to 11, still over 10, so u4 follows.
  EXPECT_TRUE(f.Names().empty());
}

TEST(AudioStoreTest, AnEmptyDirectoryIsADisabledStore) {
  auto made = NewAudioStore("", 0);
  ASSERT_TRUE(made.has_value());
  AudioStore& store = **made;
  EXPECT_FALSE(store.Enabled());
  // Put reports success although nothing is kept, so a caller need not ask Enabled first.
  ASSERT_TRUE(store.Put("u1", Bytes("abc"), "audio/mpeg"));
  EXPECT_TRUE(store.Get("u1").bytes.empty());
  EXPECT_EQ(store.Bytes(), 0);
  store.Keep({});
  store.Remove("u1");
}

TEST(AudioStoreTest, FailuresNameWhatFailed) {
  TestDir dir;
  // A regular file where a parent directory is needed makes creation fail. The message names both
  // the directory asked for and the path mkdir stopped at.
  TestDir::Write(dir.Path("file"), "x");
  auto made = NewAudioStore(dir.Path("file/audio"), 0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(),
            "creating audio directory " + dir.Path("file/audio") + ": mkdir " + dir.Path("file") + ": not a directory");

  AudioFixture f;
  // A directory that is not empty cannot be replaced by a rename, so the failure comes after the
  // temporary file was written.
  std::filesystem::create_directories(f.File("u1.mp3/in-the-way"));
  auto renamed = f.store->Put("u1", Bytes("abc"), "audio/mpeg");
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().Message().starts_with("saving audio for u1: rename ")) << renamed.error().Message();
  EXPECT_EQ(f.Names(), std::vector<std::string>{"u1.mp3"});  // the temporary file is gone

  // Here the directory sits at the temporary name, so opening fails before any rename.
  std::filesystem::create_directories(f.File("u2.mp3.tmp"));
  auto written = f.store->Put("u2", Bytes("abc"), "audio/mpeg");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Message().starts_with("writing audio for u2: open ")) << written.error().Message();
}

}  // namespace
}  // namespace pellora::backlog
