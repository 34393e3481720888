// The members of replyBook that read and write its file, for the one file
// of each product that instantiates its book ("template struct
// replyBook<codexReply>;"); every other file sees the book through book.h
// and the product header's "extern template".
#pragma once

#include <algorithm>
#include <utility>

#include "base/atomic_write.h"
#include "base/files.h"
#include "daemon/replies/book.h"
#include "json/record.h"

namespace pellora::daemon {

template <class Reply>
base::Status replyBook<Reply>::saveLocked() {
  if (path.empty()) return {};
  std::vector<Reply> list;
  list.reserve(pending.size());
  for (const auto& [id, r] : pending) list.push_back(*r);
  std::stable_sort(list.begin(), list.end(), [](const Reply& a, const Reply& b) { return a.At.Before(b.At); });
  auto text = json::Encode(list, json::Indent::kTwoSpaces);
  if (!text) return base::Fail(text.error());
  return base::WriteFileAtomic(path, *text, 0600, tempPattern);
}

template <class Reply>
void replyBook<Reply>::load(const std::string& file, const base::LogFunc& logf) {
  std::lock_guard lock(mu);
  path = file;
  auto data = base::ReadFile(path);
  if (!data) return;
  auto list = json::Decode<std::vector<std::optional<Reply>>>(*data);
  if (!list) {
    logf("%s: %s is unreadable, starting without it: %v", label, path, list.error());
    return;
  }
  for (auto& entry : *list) {
    if (!entry || entry->ReplyID.empty()) continue;
    entry->recovered = true;
    std::string id = entry->ReplyID;
    pending[id] = std::make_shared<Reply>(std::move(*entry));
  }
  if (!pending.empty()) logf("%s: %d from before the restart still waiting to be seen", label, pending.size());
}

}  // namespace pellora::daemon
