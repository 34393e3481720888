/*
 * Checks that a SynthesisError turned into a base::Error keeps its cause's text and kind, and that
 * AsSynthesisError finds marked errors and no others.
 */
#include "voice/engine.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace pellora::voice {
namespace {

TEST(SynthesisErrorTest, ReadsAsItsCauseAndIsFoundThroughWrapping) {
  const base::Error cause("context deadline exceeded", base::ErrorKind::kDeadline);
  const base::Error marked = SynthesisError{cause};
  EXPECT_EQ(marked.Message(), "context deadline exceeded");
  ASSERT_NE(marked.Cause(), nullptr);
  EXPECT_EQ(marked.Cause()->Message(), "context deadline exceeded");
  EXPECT_TRUE(marked.Is(base::ErrorKind::kDeadline));

  const base::Error wrapped = base::Errorf("speaking u7: %w", marked);
  // The outer text has "speaking u7: " in front, so the search steps past it to the marked error
  // inside.
  auto found = AsSynthesisError(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Err.Message(), "context deadline exceeded");
  EXPECT_TRUE(found->Err.Is(base::ErrorKind::kDeadline));
}

TEST(SynthesisErrorTest, IsNotFoundInOtherErrors) {
  const base::Error plain("no audio player found");
  // This error has no cause, and below the added "playing: " makes the outer text differ from its
  // cause's, so neither counts as marked.
  EXPECT_FALSE(AsSynthesisError(plain).has_value());
  EXPECT_FALSE(AsSynthesisError(base::Errorf("playing: %w", plain)).has_value());
}

}  // namespace
}  // namespace pellora::voice
