// convo::FeedTracker: turns one session's transcript entries, in order, into
// the feed records the apps show (protocol::FeedEntry), remembering across
// entries only the names of open tool calls and the last local command.
// Records of one entry share its id and differ by key; converting the same
// entry again gives the same keys. No lock: its owner serialises the calls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "convo/entry.h"
#include "protocol/feed.h"

namespace pellora::convo {

class FeedTracker {
 public:
  FeedTracker() = default;

  // The feed records of `e`, possibly none: texts first, then tool calls,
  // then tool results.
  std::vector<protocol::FeedEntry> Convert(const Entry& e);

 private:
  void results(const Entry& e, std::vector<protocol::FeedEntry>& out);
  void convertSystem(const Entry& e, std::vector<protocol::FeedEntry>& out);
  void convertLocal(const Entry& e, std::vector<protocol::FeedEntry>& out);

  std::map<std::string, std::string> tools;  // open call id -> tool name
  std::string command;  // the last local command: "/name" or "!"
  bool afterCommand = false;
};

inline FeedTracker NewFeedTracker() { return FeedTracker(); }

// The content of the first <tag> in `text`, up to its closing tag or the
// end of the text; empty when the tag is absent.
std::string tagContent(std::string_view text, std::string_view tag);
// `text` without terminal escape sequences.
std::string stripANSI(std::string_view text);

}  // namespace pellora::convo
