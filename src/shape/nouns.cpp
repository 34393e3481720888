// The noun helpers of pictograms: a model's answer cleaned into a noun,
// the project name as a noun, and the start of a project's README.
#include <fcntl.h>
#include <unistd.h>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "shape/shape.h"

namespace pellora::shape {

std::string CleanNoun(std::string_view text) {
  std::string t = base::TrimSpace(text);
  // Trimming came first, so a leading line break does not leave an empty first line.
  if (auto cut = t.find_first_of("\r\n"); cut != std::string::npos) t.resize(cut);
  std::string kept;
  for (std::size_t i = 0; i < t.size();) {
    auto [r, size] = base::DecodeRune(std::string_view(t).substr(i));
    i += size;
    r = base::ToLowerRune(r);
    // Separators part words; other characters, digits included, vanish without parting them: r2-d2
    // becomes r d.
    if (r == ' ' || r == '-' || r == '_') {
      kept += ' ';
    } else if (base::IsLetter(r)) {
      base::EncodeRune(kept, r);
    }
  }
  std::vector<std::string> words;
  for (auto& w : base::Split(kept, " ")) {
    if (!w.empty()) words.push_back(w);
  }
  if (!words.empty() && (words[0] == "a" || words[0] == "an" || words[0] == "the")) words.erase(words.begin());
  // Longer answers are refused, not cut; FallbackNoun relies on the empty result to take over.
  if (words.empty() || words.size() > 3) return "";
  return base::Join(words, " ");
}

std::string FallbackNoun(std::string_view project) {
  // Falls through for a name of digits alone or of more than three words: 2048 stays 2048, and
  // my-big-web-app ends as my big web.
  if (std::string noun = CleanNoun(project); !noun.empty()) return noun;
  std::string lowered;
  for (std::size_t i = 0; i < project.size();) {
    auto [r, size] = base::DecodeRune(project.substr(i));
    // Size 1 marks a byte that does not decode, which is kept as it is; a genuine U+FFFD is
    // longer.
    if (r == base::kRuneError && size == 1) {
      lowered += project[i];
    } else {
      r = base::ToLowerRune(r);
      if (r == '-' || r == '_' || r == '.') r = ' ';
      base::EncodeRune(lowered, r);
    }
    i += size;
  }
  std::vector<std::string> words = base::Fields(lowered);
  if (words.size() > 3) words.resize(3);
  return base::Join(words, " ");
}

std::string ReadmeExcerpt(const std::string& dir, std::size_t max) {
  if (dir.empty() || max == 0) return "";
  for (const char* name : {"README.md", "readme.md", "Readme.md", "README.markdown", "README.rst", "README.txt",
                           "README"}) {
    const std::string path = base::Join(dir, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string buf(max, '\0');
    ssize_t n = ::read(fd, buf.data(), max);
    ::close(fd);
    // An empty file, or a directory of that name, lets the next name have its turn.
    if (n <= 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    // The cut at max bytes may split a character, whose remains are removed here.
    return base::ToValidUTF8(buf, "");
  }
  return "";
}

}  // namespace pellora::shape
