// The checks and pieces of a reply from the app that do not need the
// daemon: its images and clip, the uploads they are saved as, and the
// optional queueing slot of a driver. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "protocol/actions.h"

namespace pellora::daemon {

// The one wait for a reply to show up in its session's transcript, shared by
// every reply road.
inline constexpr base::Duration replyArrivalWait = std::chrono::seconds(6);

// Upload checks of replies: a sentence for the user, empty when all is well.
std::string checkImagesMax(const std::vector<std::vector<std::uint8_t>>& images, int max);
// (stored path of the clip, sentence); the sentence is empty when it passes.
std::pair<std::string, std::string> checkVideo(const std::string& stateDir, const protocol::ReplyVideo& clip,
                                               std::size_t images);
// Saves the images under uploads/ and returns their paths; nothing is left
// behind when one fails.
base::Result<std::vector<std::string>> saveUploadsMax(const std::string& stateDir, base::Time now,
                                                      const std::vector<std::vector<std::uint8_t>>& images, int max);
// What a reply with a clip says about it.
std::string videoText(const std::string& path, const protocol::ReplyVideo& clip);

// The optional slot of a driver that may queue a reply instead of starting
// it: (queued, a sentence for the user).
class replyQueuer {
 public:
  virtual ~replyQueuer() = default;
  virtual std::pair<bool, std::string> ReplyQueued(const std::string& session_id, const std::string& reply_id) = 0;
};

}  // namespace pellora::daemon
