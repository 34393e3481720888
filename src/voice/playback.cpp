#include "voice/playback.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>

#include "base/files.h"
#include "base/strings.h"

namespace pellora::voice {

std::string extensionFor(const std::string& content_type) {
  static const std::map<std::string, std::string, std::less<>> extensions{
      {"audio/aac", ".aac"},       {"audio/mpeg", ".mp3"},     {"audio/mp3", ".mp3"},
      {"audio/ogg", ".ogg"},       {"application/ogg", ".ogg"}, {"audio/wav", ".wav"},
      {"audio/wave", ".wav"},      {"audio/x-wav", ".wav"},    {"audio/vnd.wave", ".wav"},
      {"audio/flac", ".flac"},     {"audio/x-flac", ".flac"},  {"audio/opus", ".opus"},
  };
  const std::string media = base::ToLower(base::TrimSpace(base::Cut(content_type, ";").before));
  const auto found = extensions.find(media);
  return found == extensions.end() ? ".wav" : found->second;
}

base::Result<std::string> writeTemp(const Bytes& audio, const std::string& content_type) {
  auto file = base::CreateTemp("", "pellora-*" + extensionFor(content_type));
  if (!file) return base::Fail(file.error());
  base::Status done;
  for (std::size_t written = 0; written < audio.size() && done;) {
    const ssize_t n = ::write(file->fd, audio.data() + written, audio.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      done = base::Fail(base::PathError("write", file->path, errno));
    }
  }
  if (::close(file->fd) != 0 && done) done = base::Fail(base::PathError("close", file->path, errno));
  if (!done) {
    (void)base::Remove(file->path);
    return base::Fail(done.error());
  }
  return file->path;
}

base::Status playBytes(const base::Context& ctx, const Player& player, const Bytes& audio,
                       const std::string& content_type) {
  if (audio.empty()) return {};
  auto path = writeTemp(audio, content_type);
  if (!path) return base::Fail(path.error());
  auto played = player.Play(ctx, *path);
  (void)base::Remove(*path);
  return played;
}

}  // namespace pellora::voice
