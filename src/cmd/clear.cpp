// `pellora clear [--yes]`: clears every waiting briefing unheard, asking
// first on the terminal unless --yes.
#include <sys/stat.h>

#include <cstdio>

#include "base/format.h"
#include "base/strings.h"
#include "client/json.h"
#include "cmd/common.h"
#include "config/config.h"
#include "protocol/backlog.h"

namespace pellora::cmd {
namespace {

constexpr auto kClearTimeout = std::chrono::seconds(10);

base::Error clearError(const client::Failure& f) {
  std::string cause = f.status ? statusWithMessage(*f.status) : f.Message();
  return base::Error::Wrapping(
      "the daemon does not appear to be running, or is older than `pellora clear`: " + cause, f.error);
}

// One line of standard input, up to its line feed; what was read at the
// end of input.
std::string readLine(std::FILE* in) {
  std::string line;
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
  return line;
}

base::Status clearNow(const client::Client& c, std::vector<std::string> ids) {
  protocol::ClearRequest req;
  req.ids = std::move(ids);
  req.via = "cli";
  protocol::ClearStatus status;
  auto ctx = base::Context::Background().WithTimeout(kClearTimeout);
  if (auto st = client::Call(c, ctx, "POST", "/backlog/clear", req, &status); !st)
    return base::Fail(clearError(st.error()));
  Print(status.said + "\n");
  return {};
}

}  // namespace

base::Status runClear(const Args& args) {
  bool yes = false;
  for (const auto& a : args) {
    if (a != "-y" && a != "--yes") return base::Fail("usage: pellora clear [--yes]");
    yes = true;
  }
  auto cfg = config::Load();
  if (!cfg) return base::Fail(cfg.error());
  auto c = client::Client::New(cfg->SocketPath, kClearTimeout);
  if (yes) return clearNow(c, {});

  protocol::ClearStatus question;
  auto ctx = base::Context::Background().WithTimeout(kClearTimeout);
  if (auto st = client::Call(c, ctx, "GET", "/backlog/clear", client::NoBody{}, &question); !st)
    return base::Fail(clearError(st.error()));
  if (question.waiting == 0) {
    std::string out = "Nothing's waiting.\n";
    if (question.need_you > 0) {
      bool one = question.need_you == 1;
      out += base::Sprintf("%d session%s still need%s you.\n", question.need_you, one ? "" : "s", one ? "s" : "");
    }
    Print(out);
    return {};
  }
  struct stat st{};
  if (::fstat(fileno(stdin), &st) != 0 || !S_ISCHR(st.st_mode))
    return base::Fail(base::Sprintf(
        "%s Not cleared: there is no terminal to ask on. Use `pellora clear --yes`", question.said));
  Print(base::Sprintf("%s [y/N] ", question.said));
  std::fflush(stdout);
  std::string answer = base::ToLower(base::TrimSpace(readLine(stdin)));
  if (answer != "y" && answer != "yes") {
    Print("Kept.\n");
    return {};
  }
  // The time limit starts after the answer: the user's thinking time does
  // not count against the clearing request.
  return clearNow(c, question.ids);
}

}  // namespace pellora::cmd
