// The plain tour, made from the gathered material alone when the model is
// missing or fails: the opening sentence, the count sentence that opens
// every map, the plain map of the chapters and one plain stop per toured
// chapter. Pure functions: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "walk/records.h"

namespace pellora::walk {

std::string plainGist(const Material& m);
// "Three files, in two chapters."
std::string countSentence(const Material& m, const std::vector<Chapter>& chapters);
// "no files", "one chapter", "21 files".
std::string spokenCount(long long n, std::string_view noun);
// "We'll look at [[g1]]the core. I'll skip [[g2]]docs."
std::string plainMap(const std::vector<Chapter>& chapters);
std::vector<Stop> plainStops(const Material& m, const std::vector<Chapter>& chapters, const Budget& b);
// "internal/auth/login_handler.rb" as words: "login handler".
std::string pathWords(std::string_view path);

}  // namespace pellora::walk
