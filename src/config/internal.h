// Helpers shared by the files of package config; not for other packages.
// Thread-safe: they read the environment and files only.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace pellora::config {

// The variable's value, empty when it is unset.
std::string Getenv(std::string_view name);
// The secret in `path` ("~/" expanded) when it holds more than blanks, else
// the trimmed value of `variable` (none when it is empty). Neither the
// secret nor the file's content ever reaches an error or a log.
std::string readSecret(const std::string& path, std::string_view variable);
// The secret of the configured key file, else of the default key file, else
// of the first variable with a value that is not blank.
std::string secretIn(const std::string& configured, const std::string& default_file,
                     std::initializer_list<std::string_view> variables);
// The link credential in `path` and, when it cannot be used, a sentence
// saying why: missing or blank, readable by other accounts, or shorter
// than kMinLinkKey characters. The secret never reaches the sentence.
std::pair<std::string, std::string> readLinkKey(const std::string& path);
// The first variable's value when not empty, else the second's (untrimmed).
std::string envEither(std::string_view first, std::string_view second);

}  // namespace pellora::config
