// Reply checks: images, the clip and its text, and saved uploads.
#include "daemon/replies/replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pellora::daemon {
namespace {

TEST(ReplyChecksTest, Images) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0};
  EXPECT_EQ(checkImagesMax({png, jpeg}, 4), "");
  EXPECT_EQ(checkImagesMax({png, png, png, png, png}, 4), "too many images: 5, the limit is 4");
  EXPECT_EQ(checkImagesMax({png, {}}, 4), "image 2 is empty");
  EXPECT_EQ(checkImagesMax({{'G', 'I', 'F'}}, 4), "image 1 is not a JPEG or PNG");
  std::vector<std::uint8_t> big(10'485'761, 0xff);
  big[1] = 0xd8;
  EXPECT_EQ(checkImagesMax({big}, 4), "image 1 is 10485761 bytes, the limit is 10485760");
}

TEST(ReplyChecksTest, VideoAndItsText) {
  std::string dir = std::filesystem::path(testing::TempDir() + "pellora-video").lexically_normal().string();
  std::filesystem::create_directories(dir + "/uploads");
  std::ofstream(dir + "/uploads/1-2.mp4") << "mp4";
  protocol::ReplyVideo clip{.upload = "1-2.mp4", .duration = 12.5, .transcript = "look  here\nnow",
                            .frame_times = {0.5, 6}};
  EXPECT_EQ(checkVideo(dir, clip, 2), std::make_pair(dir + "/uploads/1-2.mp4", std::string()));
  EXPECT_EQ(checkVideo(dir, clip, 3).second, "2 frame times for 3 frames");
  EXPECT_EQ(checkVideo(dir, clip, 0).second, "a clip needs its frames");
  auto bad = clip;
  bad.upload = "../1-2.mp4";
  EXPECT_EQ(checkVideo(dir, bad, 2).second, "the clip's upload name is not one the daemon gave out");
  bad.upload = "3-4.mp4";
  EXPECT_EQ(checkVideo(dir, bad, 2).second, "the clip was not uploaded, or has expired");
  bad = clip;
  bad.duration = 61;
  EXPECT_EQ(checkVideo(dir, bad, 2).second, "the clip is 61 s long, the limit is 60 s");
  EXPECT_EQ(videoText("/u/1-2.mp4", clip),
            "\n[Attached video: /u/1-2.mp4, 12.5 s]\n[Said in the video: look here now]\n[Frames from the video, in "
            "order, at 0.5, 6]");
  std::filesystem::remove_all(dir);
}

TEST(ReplyChecksTest, SavedUploadsAreRemovedWhenOneFails) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::string dir = testing::TempDir() + "/pellora-uploads";
  std::filesystem::remove_all(dir);
  auto saved = saveUploadsMax(dir, base::Time::UnixMilli(1000), {png, png}, 4);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ(std::filesystem::path((*saved)[0]).filename().string(), "1000000000-1.png");
  EXPECT_FALSE(saveUploadsMax("", base::Time::Now(), {png}, 4));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellora::daemon
