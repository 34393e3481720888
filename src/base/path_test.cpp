/*
 * Tests the path functions of base/path.h in two ways. The purely lexical ones run over tables and
 * over vectors loaded from JSON, while those that read the file system, the working directory or
 * the environment run in a scratch directory that a fixture makes before each test and removes
 * after it. Two scoped helpers change process-wide state, the environment and the working
 * directory, and put it back in their destructors, so tests that use them must not run on parallel
 * threads of one process. As locals of a test body they are destroyed before TearDown, so the
 * process has left the scratch directory when it is deleted.
 */
#include "base/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/base_testing.h"
#include "base/files.h"

namespace pellora::base {
namespace {

using basetest::LoadGoVectors;
using Strings = std::vector<std::string>;

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change below, because setenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Tells a variable that was unset from one that was empty: only the first is unset again, the
  // second is set back to "".
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the object. The tests pass string literals.
  const char* name_;
  // The value to restore; nullopt when the variable was not set.
  std::optional<std::string> old_;
};

// Changes the working directory for the life of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    char buf[4096];
    // Falls back to "/" when getcwd fails, so the destructor still has a valid directory to return
    // to.
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot be
    // used in a constructor. After a failure the test goes on in the old directory.
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedChdir() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

// A fresh directory under the temporary directory, removed afterwards.
class PathFsTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the six X's, so the
    // template has to be a modifiable string.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellora-path-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The real path, so that results compare equal to what getcwd reports.
    char real[4096];
    ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
    dir_ = real;
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp; dir_ is then still empty and there is no path to
    // hand to RemoveAll.
    if (!dir_.empty()) {
      EXPECT_TRUE(RemoveAll(dir_));
    }
  }

  // Plain concatenation without cleaning, so that a ".." in `rel` reaches the function under test
  // as written.
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // Creates or truncates the file; its parent directory must exist. A failed ASSERT here ends only
  // this helper, and the calling test carries on with the failure recorded.
  void MakeFile(const std::string& rel, mode_t mode = 0644) const {
    const int fd = ::open(P(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << rel;
    // 10 is the length of the text with its newline and without the terminating NUL.
    ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
    ::close(fd);
    // open applies the umask to its mode, so with umask 077 a request for 0755 would yield 0700.
    // chmod sets the exact bits that the mode and LookPath checks rely on.
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
  }
  // Makes one level only, so parents come first; an existing directory is a failure. The umask
  // still applies, which is why no test compares a directory's permission bits.
  void MakeDir(const std::string& rel) const { ASSERT_EQ(::mkdir(P(rel).c_str(), 0755), 0) << rel; }

  std::string dir_;
};

TEST(PathTest, LexicalFunctionsMatchGoVectors) {
  const nlohmann::json vectors = LoadGoVectors("filepath.json");
  // Without this check an empty vector list would let the loop pass without testing anything.
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    const auto& out = c["out"];
    // The type of "in" picks the check: an array holds elements for Join, a string is one path for
    // the four single-argument functions.
    if (c["in"].is_array()) {
      const Strings elems = c["in"];
      EXPECT_EQ(Join(elems), out["join"].get<std::string>()) << c["in"].dump();
      continue;
    }
    const std::string in = c["in"];
    SCOPED_TRACE(in);
    EXPECT_EQ(Clean(in), out["clean"].get<std::string>());
    EXPECT_EQ(Base(in), out["base"].get<std::string>());
    EXPECT_EQ(Dir(in), out["dir"].get<std::string>());
    EXPECT_EQ(Ext(in), out["ext"].get<std::string>());
  }
}

// A ".." that has nothing left to eat is kept in a relative path and dropped at the root. In
// "abc/def/../../../ghi/jkl/../../../mno" the first two ".." eat def and abc and the third stays;
// then two more eat jkl and ghi and the last stays, which leaves "../../mno".
TEST(PathTest, CleanFollowsGo) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"./", "."},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc///", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../..a/...", ".../..a/..."},  // dots that are names, not "." or ".."
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.out) << c.in;
    EXPECT_EQ(Clean(c.out), c.out) << "Clean is idempotent on " << c.out;
  }
}

// Empty elements go before the cleaning, and with none left the result is "", not the "." that
// Clean("") gives.
TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a", "/b"), "a/b");  // a later absolute element does not reset
  // Cleaning sees "a/../../b": the first ".." eats a, the second has nothing to eat and stays.
  EXPECT_EQ(Join("a", "..", "..", "b"), "../b");
  EXPECT_EQ(Join(std::string("dir"), std::string_view("x.json")), "dir/x.json");
  // A vector does not convert to string_view, so the template drops out and the span overload is
  // called.
  EXPECT_EQ(Join(Strings{}), "");
}

// Nothing is normalised here: "a/b/" has an empty file part, where Base would answer "b", and
// "//x" keeps both slashes.
TEST(PathTest, SplitKeepsEverythingUpToTheLastSlash) {
  const struct {
    const char* in;
    const char* dir;
    const char* file;
  } cases[] = {
      {"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a/", "a/", ""},
      {"a", "", "a"},     {"/", "/", ""},       {"", "", ""},
      {"//x", "//", "x"},
  };
  for (const auto& c : cases) {
    const SplitPath s = Split(c.in);
    EXPECT_EQ(s.dir, c.dir) << c.in;
    EXPECT_EQ(s.file, c.file) << c.in;
    EXPECT_EQ(s.dir + s.file, c.in);
  }
}

TEST(PathTest, IsAbsAndExt) {
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  // "~" is an ordinary byte; expanding it is a shell's job.
  EXPECT_FALSE(IsAbs("~/x"));
  EXPECT_EQ(Ext("a/b.tar.gz"), ".gz");
  // The dot lies in an earlier element, so it does not count.
  EXPECT_EQ(Ext("a.d/b"), "");
  // The final dot is the first byte of the name, so the whole name is the suffix.
  EXPECT_EQ(Ext(".bashrc"), ".bashrc");
  EXPECT_EQ(Ext("x."), ".");
}

// Paths are compared by element, not by byte: "ab/cd" and "ab/cde" share five bytes but only the
// element ab, hence "../cde". Going from ".." to "a" is an error because the way back down passes
// through the working directory, whose name the arguments do not give.
TEST(PathTest, RelFollowsGo) {
  const struct {
    const char* base;
    const char* targ;
    const char* rel;  // nullptr: an error
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b/.", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d", "/a/b", "../.."},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      // Not possible without knowing the working directory.
      {"..", ".", nullptr},
      {"..", "a", nullptr},
      {"../..", "..", nullptr},
      {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : cases) {
    const Result<std::string> rel = Rel(c.base, c.targ);
    if (c.rel == nullptr) {
      // The streamed text is evaluated only when the assertion fails, that is when `rel` does hold
      // a value, so *rel is valid there.
      ASSERT_FALSE(rel) << c.base << " -> " << c.targ << " gave " << *rel;
      // The message names the target first, the reverse of the argument order.
      EXPECT_EQ(rel.error().Message(),
                std::string("Rel: can't make ") + c.targ + " relative to " + c.base);
    } else {
      ASSERT_TRUE(rel) << c.base << " -> " << c.targ << ": " << rel.error().Message();
      EXPECT_EQ(*rel, c.rel) << c.base << " -> " << c.targ;
    }
  }
}

TEST(PathTest, MatchFollowsGo) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*", "", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"a[^a][^a][^a]b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "x", true},
      {"[\\-x]", "a", false},
      {"*x", "xxx", true},
      {"*.json", ".json", true},  // a leading dot is not special
      {"*.json", "a.json.bak", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
  };
  for (const auto& c : cases) {
    const Result<bool> m = Match(c.pattern, c.name);
    // A name that does not match is the value false, never an error, so each row here must hold a
    // result.
    ASSERT_TRUE(m) << c.pattern << ": " << m.error().Message();
    EXPECT_EQ(*m, c.match) << c.pattern << " ~ " << c.name;
  }
}

// In a class, "]" and "-" stand for themselves only when escaped, so "[]a]" and "[-]" are
// malformed; "[x-]" lacks the upper end of its range, a trailing backslash has nothing to escape,
// and "\xff" is not valid UTF-8. For "a[" against "x" the very first byte differs, yet the
// unclosed class must still be reported.
TEST(PathTest, MatchReportsMalformedPatternsEvenWhenTheNameDiffers) {
  const struct {
    const char* pattern;
    const char* name;
  } cases[] = {
      {"[]a]", "]"},  {"[-]", "-"},     {"[x-]", "x"},   {"[x-]", "z"},  {"[-x]", "x"},
      {"\\", "a"},    {"[a-b-c]", "a"}, {"[", "a"},      {"[^", "a"},    {"[^bc", "a"},
      {"a[", "a"},    {"a[", "ab"},     {"a[", "x"},     {"a/b[", "x"},  {"x*[", "y"},
      {"a\\", "a"},   {"[\\", "a"},     {"*[", "abc"},   {"[\xff]", "a"},
  };
  for (const auto& c : cases) {
    const Result<bool> m = Match(c.pattern, c.name);
    ASSERT_FALSE(m) << c.pattern << " ~ " << c.name << " gave " << *m;
    EXPECT_EQ(m.error().Message(), "syntax error in pattern");
    EXPECT_TRUE(m.error().Is(ErrorKind::kInvalid));
  }
}

TEST_F(PathFsTest, GlobListsMatchesInGoOrder) {
  MakeFile("b.txt");
  MakeFile("a.txt");
  MakeFile("c.log");
  MakeFile(".hidden.txt");
  MakeFile("q?x");
  MakeFile("qzx");
  MakeDir("sub");
  MakeFile("sub/d.txt");
  MakeDir("sub2");
  MakeFile("sub2/e.txt");
  MakeFile("sub2/f.log");
  // A relative target resolves from the directory that holds the link, so "sub" means the sub
  // beside it.
  ASSERT_EQ(::symlink("sub", P("link").c_str()), 0);

  const struct {
    std::string pattern;
    Strings out;
  } cases[] = {
      {P("*.txt"), {P(".hidden.txt"), P("a.txt"), P("b.txt")}},
      {P("[ab].txt"), {P("a.txt"), P("b.txt")}},
      {P("*/*.txt"), {P("link/d.txt"), P("sub/d.txt"), P("sub2/e.txt")}},
      {P("sub*/*"), {P("sub/d.txt"), P("sub2/e.txt"), P("sub2/f.log")}},
      {P("q\\?x"), {P("q?x")}},
      {P("q?x"), {P("q?x"), P("qzx")}},
      {P("a.txt"), {P("a.txt")}},        // no metacharacters: just whether it exists
      {P("missing"), {}},
      {P("*.none"), {}},
      {P("missing/*"), {}},
      {P("a.txt/*"), {}},               // not a directory: skipped
      {P("sub/../a.txt"), {P("sub/../a.txt")}},  // kept as written
  };
  for (const auto& c : cases) {
    const Result<std::vector<std::string>> got = Glob(c.pattern);
    ASSERT_TRUE(got) << c.pattern << ": " << got.error().Message();
    EXPECT_EQ(*got, c.out) << c.pattern;
  }
}

TEST_F(PathFsTest, GlobRelativeToTheWorkingDirectory) {
  MakeFile("x1");
  MakeFile("x2");
  ScopedChdir cd(dir_);
  const Result<std::vector<std::string>> got = Glob("x*");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Strings{"x1", "x2"}));
  const Result<std::vector<std::string>> dotted = Glob("./x*");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, (Strings{"x1", "x2"}));  // joined and cleaned, as Go's
}

TEST_F(PathFsTest, GlobRejectsOnlyMalformedPatterns) {
  MakeFile("a");
  for (const std::string& pattern : {P("["), P("[-]"), P("*/["), std::string("\\")}) {
    const Result<std::vector<std::string>> got = Glob(pattern);
    ASSERT_FALSE(got) << pattern;
    EXPECT_EQ(got.error().Message(), "syntax error in pattern");
  }
}

TEST_F(PathFsTest, ReadDirSortsByBytesAndDescribesEntries) {
  MakeFile("b", 0600);
  MakeFile("B", 0755);
  MakeFile("_x");
  MakeFile("é");
  MakeDir("a");
  ASSERT_EQ(::symlink("a", P("link").c_str()), 0);

  const Result<std::vector<DirEntry>> entries = ReadDir(dir_);
  ASSERT_TRUE(entries) << entries.error().Message();
  Strings names;
  for (const DirEntry& e : *entries) names.push_back(e.name);
  // Byte order, not a locale's: B is 0x42, "_" 0x5f, a 0x61, and "é" starts with 0xc3 in UTF-8.
  // Comparing bytes as signed chars would put "é" first.
  EXPECT_EQ(names, (Strings{"B", "_x", "a", "b", "link", "é"}));

  // Returns a copy. A missing name is recorded as a failure and yields a default entry, so the
  // checks after it still run.
  const auto find = [&](const std::string& name) {
    for (const DirEntry& e : *entries) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << name;
    return DirEntry{};
  };
  EXPECT_TRUE(find("a").is_dir);
  EXPECT_FALSE(find("a").is_symlink);
  EXPECT_TRUE(S_ISDIR(find("a").mode));
  EXPECT_FALSE(find("link").is_dir);  // the link is not followed
  EXPECT_TRUE(find("link").is_symlink);
  EXPECT_TRUE(S_ISREG(find("b").mode));
  EXPECT_EQ(find("b").mode & 0777, 0600u);
  EXPECT_EQ(find("B").mode & 0777, 0755u);

  // Made only after the listing above was taken, so it does not appear in the expected names.
  MakeDir("empty");
  const Result<std::vector<DirEntry>> none = ReadDir(P("empty"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PathFsTest, ReadDirErrorsAreGoTexts) {
  MakeFile("file");
  const Result<std::vector<DirEntry>> missing = ReadDir(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + P("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  // A plain file can be opened; the failure comes only when its entries are read, hence
  // "readdirent" in the text where a missing path has "open".
  const Result<std::vector<DirEntry>> file = ReadDir(P("file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), "readdirent " + P("file") + ": not a directory");
  EXPECT_EQ(file.error().Errno(), ENOTDIR);
}

TEST(PathTest, HomeDirComesFromHome) {
  {
    ScopedEnv home("HOME", "/home/someone");
    const Result<std::string> dir = HomeDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, "/home/someone");
  }
  // Set but empty and not set at all must give the same error.
  for (const std::optional<std::string>& value : {std::optional<std::string>(""),
                                                 std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    const Result<std::string> dir = HomeDir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(), "$HOME is not defined");
  }
}

TEST_F(PathFsTest, GetwdPrefersPwdWhenItNamesTheSameDirectory) {
  MakeDir("real");
  ASSERT_EQ(::symlink("real", P("alias").c_str()), 0);
  ScopedChdir cd(P("alias"));
  {
    ScopedEnv pwd("PWD", P("alias"));
    const Result<std::string> wd = Getwd();
    ASSERT_TRUE(wd) << wd.error().Message();
    EXPECT_EQ(*wd, P("alias"));
  }
  // None of these is usable: dir_ names another directory, "relative" is not absolute, and the
  // last is unset. Each time the answer falls back to the kernel's path, in which the link is
  // already resolved.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(dir_), std::optional<std::string>("relative"),
        std::optional<std::string>()}) {
    ScopedEnv pwd("PWD", value);
    const Result<std::string> wd = Getwd();
    ASSERT_TRUE(wd) << wd.error().Message();
    EXPECT_EQ(*wd, P("real"));
  }
}

TEST_F(PathFsTest, AbsJoinsTheWorkingDirectory) {
  ScopedChdir cd(dir_);
  // With PWD unset the answer comes from the kernel, which reports the same real path that SetUp
  // stored in dir_.
  ScopedEnv pwd("PWD", std::nullopt);
  const struct {
    std::string in, out;
  } cases[] = {
      {"x", P("x")},
      {"a/../b/", P("b")},
      {".", dir_},
      {"", dir_},
      {"/a/../b", "/b"},
  };
  for (const auto& c : cases) {
    const Result<std::string> abs = Abs(c.in);
    ASSERT_TRUE(abs) << c.in;
    EXPECT_EQ(*abs, c.out) << c.in;
  }
}

// Lays out two search directories whose names overlap on purpose: tool is executable in both and
// shows that the first wins, while data is executable only in bin2 and shows that the search goes
// on past an unsuitable file.
class LookPathTest : public PathFsTest {
 protected:
  void SetUp() override {
    // Has to come first: it sets dir_, on which P, MakeDir and MakeFile depend.
    PathFsTest::SetUp();
    MakeDir("bin");
    MakeDir("bin2");
    MakeDir("empty");
    MakeFile("bin/tool", 0755);
    MakeFile("bin2/tool", 0755);
    MakeFile("bin/data", 0644);  // not executable: skipped
    MakeFile("bin2/data", 0700);
    MakeDir("bin/subdir");  // a directory is never the answer
    // 0701 gives execute to the owner and to others but not to the group, so one execute bit has
    // to be enough.
    MakeFile("bin/exec-by-other", 0701);
    ASSERT_EQ(::symlink(P("bin/tool").c_str(), P("bin2/linked").c_str()), 0);
  }
};

TEST_F(LookPathTest, SearchesPathInOrder) {
  // Starts with a directory that lacks the names and one that does not exist; neither may end the
  // search.
  ScopedEnv path("PATH", P("empty") + ":" + P("missing") + ":" + P("bin") + ":" + P("bin2"));
  const struct {
    const char* name;
    std::string found;
  } cases[] = {
      {"tool", P("bin/tool")},
      {"data", P("bin2/data")},
      {"linked", P("bin2/linked")},  // a link to an executable counts
      {"exec-by-other", P("bin/exec-by-other")},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = LookPath(c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.found) << c.name;
  }
}

TEST_F(LookPathTest, NotFoundIsGoError) {
  ScopedEnv path("PATH", P("bin") + ":" + P("bin2"));
  for (const char* name : {"subdir", "nothing", ""}) {
    const Result<std::string> got = LookPath(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(),
              std::string("exec: \"") + name + "\": executable file not found in $PATH");
    EXPECT_TRUE(got.error().Is(ErrorKind::kNotFound));
  }
  // The name is quoted as Go quotes strings: the tab becomes \t and the double quote \".
  const Result<std::string> odd = LookPath("a\tb\"");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "exec: \"a\\tb\\\"\": executable file not found in $PATH");
}

TEST_F(LookPathTest, EmptyOrMissingPathFindsNothing) {
  // The working directory holds an executable tool, so the test would fail if an empty PATH were
  // taken as one empty element.
  ScopedChdir cd(P("bin"));
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv path("PATH", value);
    const Result<std::string> got = LookPath("tool");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrorKind::kNotFound));
  }
}

TEST_F(LookPathTest, EmptyPathElementIsTheWorkingDirectory) {
  ScopedChdir cd(P("bin"));
  // The empty element stands first, in the middle and last. In the first two values bin2 has a
  // tool as well, so the answer "tool" also shows that the order is kept.
  for (const std::string& value : {":" + P("bin2"), P("empty") + "::" + P("bin2"),
                                  P("empty") + ":"}) {
    ScopedEnv path("PATH", value);
    const Result<std::string> got = LookPath("tool");
    ASSERT_TRUE(got) << value;
    EXPECT_EQ(*got, "tool") << value;  // Go's Join(".", "tool")
  }
}

TEST_F(LookPathTest, NameWithSlashIsCheckedAsGiven) {
  // bin2 has its own tool, so a search through PATH would give a different answer from the path
  // passed in.
  ScopedEnv path("PATH", P("bin2"));
  const Result<std::string> direct = LookPath(P("bin/tool"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, P("bin/tool"));

  {
    ScopedChdir cd(dir_);
    const Result<std::string> relative = LookPath("bin/tool");
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, "bin/tool");
    const Result<std::string> dotted = LookPath("./bin/tool");
    ASSERT_TRUE(dotted);
    // The leading "./" stays: a name with a slash is returned uncleaned.
    EXPECT_EQ(*dotted, "./bin/tool");
  }

  // The same file that a PATH search passes over in silence is an error of its own when named
  // directly.
  const Result<std::string> plain = LookPath(P("bin/data"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "exec: \"" + P("bin/data") + "\": permission denied");
  EXPECT_TRUE(plain.error().Is(ErrorKind::kPermission));

  const Result<std::string> dir = LookPath(P("bin/subdir"));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Is(ErrorKind::kPermission));

  const Result<std::string> missing = LookPath(P("bin/nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"" + P("bin/nope") + "\": stat " + P("bin/nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace pellora::base
