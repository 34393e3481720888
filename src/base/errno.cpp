#include <cctype>
#include <cstring>
#include <string>

#include "base/error.h"

namespace pellora::base {

// Go's errno texts are the C library's descriptions with a lower-case first
// letter ("no such file or directory").
std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace pellora::base
