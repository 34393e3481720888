/*
 * Tests the errno texts and kinds, and how a chain of wrapped errors passes them up. Some expected
 * texts come from JSON vectors read by LoadGoVectors, the others are literals. The later cases
 * build chains by hand and ask Kind, Errno and Cause what they see from the outside.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base_testing.h"
#include "base/format.h"

namespace pellora::base {
namespace {

using basetest::LoadGoVectors;

TEST(ErrnoTest, TextsMatchGo) {
  const nlohmann::json vectors = LoadGoVectors("errno.json");
  // With an empty list the loop below would pass without checking a thing.
  ASSERT_FALSE(vectors["cases"].empty());
  for (const auto& c : vectors["cases"]) {
    const int errnum = c["in"];
    EXPECT_EQ(ErrnoText(errnum), c["out"].get<std::string>()) << errnum;
    EXPECT_EQ(ErrnoError(errnum).Message(), c["out"].get<std::string>()) << errnum;
    EXPECT_EQ(ErrnoError(errnum).Errno(), errnum);
  }
}

// The C library has no description for 99999, so ErrnoText takes its fallback branch and ErrnoKind
// its default.
TEST(ErrnoTest, UnknownNumberHasAText) {
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  EXPECT_EQ(ErrnoKind(99999), ErrorKind::kNone);
}

TEST(ErrnoTest, Kinds) {
  struct Case {
    int errnum;
    ErrorKind kind;
  };
  // EPIPE has a text but no case in ErrnoKind. It covers the default, where Is(kNone) holds
  // because no error in the chain has a kind.
  for (const Case& c : {Case{ENOENT, ErrorKind::kNotFound}, Case{EEXIST, ErrorKind::kExists},
                        Case{ENOTEMPTY, ErrorKind::kExists}, Case{EACCES, ErrorKind::kPermission},
                        Case{EPERM, ErrorKind::kPermission}, Case{EINVAL, ErrorKind::kInvalid},
                        Case{ETIMEDOUT, ErrorKind::kTimeout}, Case{ECONNREFUSED, ErrorKind::kUnavailable},
                        Case{EPIPE, ErrorKind::kNone}}) {
    EXPECT_EQ(ErrnoKind(c.errnum), c.kind) << c.errnum;
    EXPECT_TRUE(ErrnoError(c.errnum).Is(c.kind)) << c.errnum;
  }
}

TEST(ErrorTest, WrappedTextMatchesGo) {
  const nlohmann::json vectors = LoadGoVectors("errors.json");
  ASSERT_EQ(vectors["cases"].size(), 1u);
  const std::string path = "/x/state.json";
  // PathError keeps the kind and number only in its cause, so Is and Errno must look through both
  // wrappers to find them.
  const Error err = Errorf("reading %s: %w", path, PathError("open", path, ENOENT));
  EXPECT_EQ(err.Message(), vectors["cases"][0]["out"].get<std::string>());
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  EXPECT_EQ(err.Errno(), ENOENT);
}

TEST(ErrorTest, PathErrorWrapsTheErrno) {
  // EXDEV has a description but no kind: Errno finds the number while Kind stays kNone.
  const Error err = PathError("rename", "/a", EXDEV);
  EXPECT_EQ(err.Message(), "rename /a: invalid cross-device link");
  ASSERT_NE(err.Cause(), nullptr);
  EXPECT_EQ(err.Cause()->Message(), "invalid cross-device link");
  EXPECT_EQ(err.Errno(), EXDEV);
  EXPECT_EQ(err.Kind(), ErrorKind::kNone);
}

TEST(ErrorTest, KindAndErrnoComeFromTheFirstErrorThatHasThem) {
  // Only the innermost error carries a kind and a number; both wrappers leave theirs unset.
  const Error inner("inner", ErrorKind::kTimeout, ETIMEDOUT);
  const Error middle = Error::Wrapping("middle: inner", inner);
  const Error outer = Error::Wrapping("outer: middle: inner", middle);
  EXPECT_EQ(outer.Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(outer.Errno(), ETIMEDOUT);
  EXPECT_EQ(outer.Cause()->Cause()->Message(), "inner");

  // A kind without an errno: no errno anywhere in the chain is 0.
  const Error canceled = Error::Wrapping("y: z", Error("z", ErrorKind::kCanceled));
  EXPECT_TRUE(canceled.Is(ErrorKind::kCanceled));
  EXPECT_EQ(canceled.Errno(), 0);

  const Error plain("plain");
  EXPECT_EQ(plain.Kind(), ErrorKind::kNone);
  EXPECT_EQ(plain.Errno(), 0);
  EXPECT_EQ(plain.Cause(), nullptr);
}

TEST(ErrorTest, ResultAndFail) {
  auto fails = []() -> Result<int> { return Fail("no luck", ErrorKind::kNotFound); };
  const Result<int> r = fails();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "no luck");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  const Status s = Fail(ErrnoError(EACCES));
  EXPECT_TRUE(s.error().Is(ErrorKind::kPermission));
}

}  // namespace
}  // namespace pellora::base
