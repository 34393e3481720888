// Test support for the walkthrough's scene builders: the scene host's own
// check of a built document. Test-only.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/marshal.h"
#include "scene/scene.h"

namespace pellora::walk::testing {

// Every scene a builder makes must pass the check the scene host applies
// before a document reaches an app.
inline void ExpectValidScene(const json::Value& doc) {
  base::Result<std::string> text = json::Marshal(doc);
  ASSERT_TRUE(text);
  scene::Checked got = scene::ValidateJSON(*text);
  EXPECT_THAT(got.problems, ::testing::IsEmpty()) << *text;
}

}  // namespace pellora::walk::testing
