#include "antigravity/transcript.h"

#include "base/path.h"
#include "base/strings.h"

namespace pellora::antigravity {

std::string ConversationOfTranscript(std::string_view path) {
  const std::string cleaned = base::Clean(path);
  if (!base::HasSuffix(cleaned, kTranscriptSuffix)) return "";
  const std::string id = base::Base(cleaned.substr(0, cleaned.size() - kTranscriptSuffix.size()));
  return isUUID(id) ? id : "";
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace pellora::antigravity
