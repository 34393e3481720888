/*
 * Runs the file functions against a real directory and checks contents, modes and exact error
 * texts. The FilesTest fixture gives each test a fresh directory under a umask of 022 and clears
 * it with RemoveAll, so that function is exercised after every test as well. P turns a relative
 * name into a path in that directory, and ExpectError compares both the message and the errno of a
 * failure.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "base/filesize_testing.h"

namespace pellora::base {
namespace {

// Sets the process umask for the life of the object, so that modes are
// predictable.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so nested objects must end in reverse order, as scopes make them do.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so it needs a writable string, which afterwards holds
    // the real path.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellora-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Empty when SetUp failed before a directory was made; there is then nothing to remove or
    // check.
    if (dir_.empty()) return;
    const Status removed = RemoveAll(dir_);
    EXPECT_TRUE(removed) << removed.error().Message();
    // Asks the system directly instead of relying on the functions under test.
    struct stat st;
    EXPECT_NE(::lstat(dir_.c_str(), &st), 0) << "left behind: " << dir_;
  }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
  // As a member it covers the whole test body: a file created with 0666 ends up 0644.
  ScopedUmask umask_{022};
};

// Expects `s` to have failed with exactly `message` and errno `errnum`.
template <class T>
void ExpectError(const Result<T>& r, const std::string& message, int errnum) {
  // A fatal assertion leaves only this helper. It keeps error() from being called on a result that
  // holds a value; the calling test goes on.
  ASSERT_FALSE(r.has_value()) << "expected: " << message;
  EXPECT_EQ(r.error().Message(), message);
  EXPECT_EQ(r.error().Errno(), errnum) << message;
}

TEST_F(FilesTest, WriteThenReadReturnsTheSameBytes) {
  // The explicit length keeps the NUL byte, where a plain literal would stop after "a".
  const std::string binary("a\0b\xff\n", 5);
  const std::string big(200000, 'x');  // more than one read
  // All three go to the same file, each longer than the one before, starting with no data at all.
  for (const std::string& data : {std::string(), binary, big}) {
    ASSERT_TRUE(WriteFile(P("f"), data, 0644));
    const Result<std::string> back = ReadFile(P("f"));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, data);
  }
}

TEST_F(FilesTest, WriteFileTruncatesAndCreatesWithModeLessUmask) {
  ASSERT_TRUE(WriteFile(P("f"), "long content", 0666));
  ASSERT_TRUE(WriteFile(P("f"), "short", 0600));  // mode only applies on creation
  EXPECT_EQ(ReadFile(P("f")).value(), "short");
  EXPECT_EQ(Stat(P("f")).value().Perm(), 0644u);  // 0666 less umask 022

  ASSERT_TRUE(WriteFile(P("private"), "x", 0600));
  EXPECT_EQ(Stat(P("private")).value().Perm(), 0600u);
}

TEST_F(FilesTest, AppendFileCreatesThenAppends) {
  ASSERT_TRUE(AppendFile(P("log"), "one\n", 0600));
  // The file exists by now, so 0644 has no effect and the mode stays 0600.
  ASSERT_TRUE(AppendFile(P("log"), "two\n", 0644));
  EXPECT_EQ(ReadFile(P("log")).value(), "one\ntwo\n");
  EXPECT_EQ(Stat(P("log")).value().Perm(), 0600u);
}

TEST_F(FilesTest, AppendLineKeepsEveryLineWholeThroughShortWrites) {
  // A torn last line (an earlier writer stopped part way) is ended first.
  ASSERT_TRUE(WriteFile(P("torn"), "{\"a\":1}\n{\"b\":", 0600));
  // The last byte is ":" and not a newline, so AppendLine writes a line break before its own line.
  // The torn text stays, as a line by itself.
  ASSERT_TRUE(AppendLine(P("torn"), "{\"c\":3}", 0600));
  EXPECT_EQ(ReadFile(P("torn")).value(), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");

  ASSERT_TRUE(AppendLine(P("log"), "first", 0600));
  EXPECT_EQ(Stat(P("log")).value().Perm(), 0600u);
  {
    // Room for part of the next line only: it fails and leaves nothing.
    basetest::ScopedFileSizeLimit full(10);
    // "first\n" takes 6 of the 10 bytes, leaving room for 4 of this line's 12. The write of the
    // rest fails with EFBIG, and the file is cut back to 6.
    Status cut = AppendLine(P("log"), "second line", 0600);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().Errno(), EFBIG);
    EXPECT_EQ(ReadFile(P("log")).value(), "first\n");
  }
  // With the limit gone the next line starts cleanly, with no trace of the failed one.
  ASSERT_TRUE(AppendLine(P("log"), "third", 0600));
  EXPECT_EQ(ReadFile(P("log")).value(), "first\nthird\n");
}

TEST_F(FilesTest, ReadAndWriteErrorsAreGoPathErrors) {
  ExpectError(ReadFile(P("missing")), "open " + P("missing") + ": no such file or directory",
              ENOENT);
  EXPECT_TRUE(ReadFile(P("missing")).error().Is(ErrorKind::kNotFound));
  // A directory can be opened for reading, so it is the read that fails; AppendFile below asks for
  // writing and already fails at open.
  ExpectError(ReadFile(dir_), "read " + dir_ + ": is a directory", EISDIR);
  ExpectError(WriteFile(P("no/such/f"), "x", 0644),
              "open " + P("no/such/f") + ": no such file or directory", ENOENT);
  ExpectError(AppendFile(dir_, "x", 0644), "open " + dir_ + ": is a directory", EISDIR);
}

TEST_F(FilesTest, MkdirAllCreatesParentsAndAcceptsExistingDirectories) {
  {
    ScopedUmask none(0);
    ASSERT_TRUE(MkdirAll(P("a/b/c"), 0750));
    EXPECT_TRUE(Stat(P("a/b/c")).value().is_dir);
    EXPECT_EQ(Stat(P("a")).value().Perm(), 0750u);
    EXPECT_EQ(Stat(P("a/b/c")).value().Perm(), 0750u);
  }
  // Different spellings of directories that exist: a trailing slash, a final dot, a doubled slash
  // and the root.
  for (const std::string& again : {P("a/b/c"), P("a/b/c/"), P("a/b/."), P("a//b"), dir_,
                                  std::string("/")}) {
    const Status s = MkdirAll(again, 0755);
    EXPECT_TRUE(s) << again << ": " << s.error().Message();
  }
  // The parent is cut out as "x/", still with a slash, which the recursive call skips when it
  // looks for its own parent.
  ASSERT_TRUE(MkdirAll(P("x//y/"), 0755));
  EXPECT_TRUE(Stat(P("x/y")).value().is_dir);
}

TEST_F(FilesTest, MkdirAllThroughAFileFails) {
  ASSERT_TRUE(WriteFile(P("file"), "x", 0644));
  ExpectError(MkdirAll(P("file"), 0755), "mkdir " + P("file") + ": not a directory", ENOTDIR);
  // The recursion reaches "file" before the deeper names, and its error is passed up unchanged, so
  // the message names the file that is in the way.
  ExpectError(MkdirAll(P("file/sub/deeper"), 0755), "mkdir " + P("file") + ": not a directory",
              ENOTDIR);
}

TEST_F(FilesTest, RemoveTakesFilesAndEmptyDirectories) {
  ASSERT_TRUE(WriteFile(P("f"), "x", 0644));
  ASSERT_TRUE(MkdirAll(P("d/inner"), 0755));
  EXPECT_TRUE(Remove(P("f")));
  EXPECT_FALSE(Exists(P("f")));
  // unlink fails on a directory, and rmdir's ENOTEMPTY is the error to show because it is not
  // ENOTDIR.
  ExpectError(Remove(P("d")), "remove " + P("d") + ": directory not empty", ENOTEMPTY);
  EXPECT_TRUE(Remove(P("d/inner")));
  EXPECT_TRUE(Remove(P("d")));
  ExpectError(Remove(P("d")), "remove " + P("d") + ": no such file or directory", ENOENT);
  ExpectError(Remove(P("f/x")), "remove " + P("f/x") + ": no such file or directory", ENOENT);
}

TEST_F(FilesTest, RemoveAllRemovesTreesWithoutFollowingLinks) {
  ASSERT_TRUE(MkdirAll(P("outside"), 0755));
  ASSERT_TRUE(WriteFile(P("outside/keep"), "x", 0644));
  ASSERT_TRUE(MkdirAll(P("tree/a/b/c"), 0755));
  // Many entries in one directory, since removing while still listing could skip some.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(WriteFile(P("tree/a/f" + std::to_string(i)), "x", 0644));
  }
  ASSERT_TRUE(WriteFile(P("tree/a/b/c/deep"), "x", 0644));
  // If links were followed, "outside/keep" would be deleted; the read at the end proves that it
  // was not.
  ASSERT_TRUE(Symlink(P("outside"), P("tree/link-to-dir")));
  ASSERT_TRUE(Symlink(P("outside/keep"), P("tree/a/link-to-file")));
  ASSERT_TRUE(Symlink(P("nowhere"), P("tree/dangling")));

  const Status s = RemoveAll(P("tree"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(ReadFile(P("outside/keep")).value(), "x");
}

TEST_F(FilesTest, RemoveAllEdgeCases) {
  EXPECT_TRUE(RemoveAll(""));
  EXPECT_TRUE(RemoveAll(P("missing")));
  // Remove answers ENOENT here too, so a missing parent is no more an error than a missing file.
  EXPECT_TRUE(RemoveAll(P("missing/parent/too")));
  ASSERT_TRUE(WriteFile(P("file"), "x", 0644));
  EXPECT_TRUE(RemoveAll(P("file")));
  EXPECT_FALSE(Exists(P("file")));
  ASSERT_TRUE(MkdirAll(P("d/e"), 0755));
  // The directory is not empty, so the quick Remove fails and ParentAndName has to strip the slash
  // to find the name "d".
  EXPECT_TRUE(RemoveAll(P("d/")));  // a trailing slash names the same directory
  EXPECT_FALSE(Exists(P("d")));
  ASSERT_TRUE(MkdirAll(P("kept"), 0755));
  // Refused before a single entry is touched, which the last check confirms.
  ExpectError(RemoveAll(P("kept/.")), "RemoveAll " + P("kept/.") + ": invalid argument", EINVAL);
  ExpectError(RemoveAll("."), "RemoveAll .: invalid argument", EINVAL);
  EXPECT_TRUE(Exists(P("kept")));
}

TEST_F(FilesTest, RenameReplacesAndReportsBothPaths) {
  ASSERT_TRUE(WriteFile(P("a"), "new", 0644));
  ASSERT_TRUE(WriteFile(P("b"), "old", 0644));
  ASSERT_TRUE(Rename(P("a"), P("b")));
  EXPECT_EQ(ReadFile(P("b")).value(), "new");
  EXPECT_FALSE(Exists(P("a")));
  ExpectError(Rename(P("a"), P("c")),
              "rename " + P("a") + " " + P("c") + ": no such file or directory", ENOENT);
  ASSERT_TRUE(MkdirAll(P("dir/child"), 0755));
  // The target is a directory and the source a file, so the rename fails instead of replacing it.
  const Status onto_dir = Rename(P("b"), P("dir"));
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().Message(), "rename " + P("b") + " " + P("dir") + ": is a directory");
}

TEST_F(FilesTest, SymlinkReadlinkAndLstat) {
  ASSERT_TRUE(WriteFile(P("target"), "12345", 0644));
  // A relative target is resolved from the link's own directory, so this leads to P("target")
  // whatever the current directory is.
  ASSERT_TRUE(Symlink("target", P("link")));
  EXPECT_EQ(Readlink(P("link")).value(), "target");

  const FileInfo through = Stat(P("link")).value();
  EXPECT_TRUE(through.is_regular);
  EXPECT_FALSE(through.is_symlink);
  EXPECT_EQ(through.size, 5);
  const FileInfo itself = Lstat(P("link")).value();
  EXPECT_TRUE(itself.is_symlink);
  EXPECT_FALSE(itself.is_regular);
  EXPECT_EQ(itself.name, "link");

  // A target longer than the first buffer.
  const std::string long_target = std::string(300, 'x') + "/" + std::string(200, 'y');
  // The target is 501 bytes long, so Readlink goes through buffers of 128 and 256 before 512 holds
  // it.
  ASSERT_TRUE(Symlink(long_target, P("long")));
  EXPECT_EQ(Readlink(P("long")).value(), long_target);

  ExpectError(Symlink("target", P("link")),
              "symlink target " + P("link") + ": file exists", EEXIST);
  // The failed call above changed nothing, so a second one fails in the same way.
  EXPECT_TRUE(Symlink("target", P("link")).error().Is(ErrorKind::kExists));
  ExpectError(Readlink(P("target")), "readlink " + P("target") + ": invalid argument", EINVAL);
  ExpectError(Stat(P("missing")), "stat " + P("missing") + ": no such file or directory", ENOENT);
  ExpectError(Lstat(P("missing")), "lstat " + P("missing") + ": no such file or directory",
              ENOENT);
  // Exists follows the link to a missing file and says no, while Lstat describes the link itself.
  ASSERT_TRUE(Symlink("nowhere", P("dangling")));
  EXPECT_FALSE(Exists(P("dangling")));
  EXPECT_TRUE(Lstat(P("dangling")).has_value());
}

TEST_F(FilesTest, StatDescribesFilesAndDirectories) {
  // A minute of slack on either side allows for differences between file timestamps and the system
  // clock.
  const auto before = std::chrono::system_clock::now() - std::chrono::minutes(1);
  ASSERT_TRUE(WriteFile(P("f.json"), "{}\n", 0640));
  const FileInfo f = Stat(P("f.json")).value();
  EXPECT_EQ(f.name, "f.json");
  EXPECT_EQ(f.size, 3);
  EXPECT_TRUE(f.is_regular);
  EXPECT_FALSE(f.is_dir);
  EXPECT_EQ(f.Perm(), 0640u);
  EXPECT_TRUE(S_ISREG(f.mode));
  EXPECT_GT(f.mod_time, before);
  EXPECT_LT(f.mod_time, std::chrono::system_clock::now() + std::chrono::minutes(1));
  struct stat st;
  ASSERT_EQ(::stat(P("f.json").c_str(), &st), 0);
  EXPECT_EQ(f.inode, st.st_ino);
  EXPECT_EQ(f.device, st.st_dev);
  // Compared in whole seconds; the fraction may be rounded by the clock's own resolution.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(f.mod_time), st.st_mtim.tv_sec);

  const FileInfo d = Stat(dir_ + "/").value();
  EXPECT_TRUE(d.is_dir);
  EXPECT_FALSE(d.is_regular);
  EXPECT_EQ(d.name, Stat(dir_).value().name);  // trailing slash ignored
  EXPECT_TRUE(Exists(dir_));
  EXPECT_FALSE(Exists(P("nope")));
}

TEST_F(FilesTest, ChmodChangesPermissionBits) {
  ASSERT_TRUE(WriteFile(P("f"), "x", 0644));
  // The first change takes permission bits away and the second adds some, to a file that already
  // exists.
  ASSERT_TRUE(Chmod(P("f"), 0600));
  EXPECT_EQ(Stat(P("f")).value().Perm(), 0600u);
  ASSERT_TRUE(Chmod(P("f"), 0755));
  EXPECT_EQ(Stat(P("f")).value().Perm(), 0755u);
  ExpectError(Chmod(P("missing"), 0600), "chmod " + P("missing") + ": no such file or directory",
              ENOENT);
}

TEST_F(FilesTest, CreateTempMakesANewPrivateCloseOnExecFile) {
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    const Result<TempFile> t = CreateTemp(dir_, "state-*.json");
    ASSERT_TRUE(t) << t.error().Message();
    // insert reports false for a path already in the set, so two files can never have had the same
    // name.
    EXPECT_TRUE(paths.insert(t->path).second) << "repeated " << t->path;
    const std::string prefix = P("state-");
    ASSERT_TRUE(t->path.starts_with(prefix)) << t->path;
    ASSERT_TRUE(t->path.ends_with(".json")) << t->path;
    // The 5 is the length of ".json". What is left between prefix and suffix is the random part,
    // which must be digits only.
    const std::string middle = t->path.substr(prefix.size(), t->path.size() - prefix.size() - 5);
    EXPECT_FALSE(middle.empty());
    EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << middle;

    struct stat st;
    ASSERT_EQ(::fstat(t->fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(::fcntl(t->fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::write(t->fd, "data", 4), 4);  // open for writing
    ::close(t->fd);
    // The bytes went in through the descriptor and are read back through the path, so both name
    // the same file.
    EXPECT_EQ(ReadFile(t->path).value(), "data");
  }
}

TEST_F(FilesTest, CreateTempPatternsAndDirectories) {
  const struct {
    std::string pattern, prefix, suffix;
  } cases[] = {
      {"plain", "plain", ""},      // no star: the random part is appended
      {"a*b*c", "a*b", "c"},       // the last star is replaced
      {"*", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const Result<TempFile> t = CreateTemp(dir_ + "/", c.pattern);  // a trailing slash too
    ASSERT_TRUE(t) << c.pattern << ": " << t.error().Message();
    ::close(t->fd);
    EXPECT_TRUE(t->path.starts_with(P(c.prefix))) << t->path;
    EXPECT_TRUE(t->path.ends_with(c.suffix)) << t->path;
    // Strictly longer, so there is at least one random character even when the pattern is empty.
    EXPECT_GT(t->path.size(), P(c.prefix).size() + c.suffix.size()) << t->path;
  }

  {
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    const Result<TempFile> t = CreateTemp("", "in-tmpdir-*");
    // The variable is restored before the assertions, as a failing ASSERT leaves the test at once
    // and would keep the changed value for later tests.
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    ASSERT_TRUE(t) << t.error().Message();
    ::close(t->fd);
    EXPECT_TRUE(t->path.starts_with(P("in-tmpdir-"))) << t->path;
  }

  const Result<TempFile> sep = CreateTemp(dir_, "sub/x*");
  ASSERT_FALSE(sep);
  EXPECT_EQ(sep.error().Message(), "createtemp sub/x*: pattern contains path separator");

  const Result<TempFile> missing = CreateTemp(P("missing"), "x*");
  ASSERT_FALSE(missing);
  // The random number in the name is not known here, so only the beginning and the end of the
  // message are compared.
  EXPECT_TRUE(missing.error().Message().starts_with("open " + P("missing/x")))
      << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().ends_with(": no such file or directory"));
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace pellora::base
