// The uploads folder: pictures and clips from the apps (and files sent by
// agents, stills of videos), their checks, their names and their pruning.
// Pure functions over the folder; thread-safe (the name counter is atomic).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "protocol/actions.h"
#include "protocol/uploads.h"

namespace pellora::daemon {

inline constexpr std::size_t kUploadImageBytes = 10'485'760;
inline constexpr std::size_t kUploadClipBytes = 52'428'800;
inline constexpr double kUploadClipSeconds = 60.5;  // the apps name 60 s
inline constexpr std::size_t kUploadTranscriptBytes = 8000;

// The uploads folder of a state directory.
std::string uploadsDir(const std::string& stateDir);

// Whether a name is one protocol::NewUploadName gives out (the only names
// served and pruned).
bool isUploadName(std::string_view name);

// A sentence saying what is wrong with the pictures, empty when all pass:
// at most `max`, each 1 to 10 MiB of PNG or JPEG by content.
std::string checkImagesMax(const std::vector<std::vector<std::uint8_t>>& images, int max);
// Checks and saves the pictures under uploads/ (pruning first) and returns
// their paths in order; nothing is left behind when one write fails.
base::Result<std::vector<std::string>> saveUploadsMax(const std::string& stateDir, base::Time now,
                                                      const std::vector<std::vector<std::uint8_t>>& images, int max);
// Removes uploads last modified more than 30 days before `now`.
void pruneUploads(const std::string& dir, base::Time now);

// (stored path of the clip, sentence); the sentence is empty when it passes.
std::pair<std::string, std::string> checkVideo(const std::string& stateDir, const protocol::ReplyVideo& clip,
                                               std::size_t images);
// What the agent is told about a clip; appended to the message's text.
std::string videoText(const std::string& path, const protocol::ReplyVideo& clip);
// A time as the agent reads it: one decimal at most, then " s" ("3.3 s").
std::string seconds(double x);
// Whether a file with that extension is served inline rather than as an
// attachment.
bool inlineExtension(std::string_view ext);

}  // namespace pellora::daemon
