// Running the GitHub command line for the walkthrough's drafts: the run,
// its arguments masked for logs, and the short reason a failure is spoken
// with.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "daemon/daemon.h"
#include "daemon/walk/drafts.h"
#include "daemon/walk/walk.h"
#include "json/marshal.h"
#include "json/parse.h"

namespace pellora::daemon {

namespace {

// A failure's detail is cut to this many code points.
constexpr std::size_t kGhDetailRunes = 400;

// What GitHub answered a failed run: standard error, and GitHub's JSON
// error body (its message and errors) when standard output is one.
std::string ghDetail(const std::string& out, const std::string& err) {
  std::string detail = base::TrimSpace(err);
  // Output that is not JSON is no error here; the detail then rests on standard error alone.
  auto body = json::ParseKeepingNumbers(out);
  if (body && body->is_object() && body->contains("message") && (*body)["message"].is_string() &&
      !(*body)["message"].get<std::string>().empty()) {
    // Only these two fields are kept, so that links and other extras do not use up the limited
    // length. ghReason later searches this text for `"message":"`, so it must stay compact JSON
    // without a space after the colon.
    json::Value brief = json::Value::object();
    brief["message"] = (*body)["message"];
    if (body->contains("errors")) brief["errors"] = (*body)["errors"];
    detail = base::TrimSpace(detail + " " + json::Marshal(brief).value_or(""));
  } else if (detail.empty()) {
    detail = base::TrimSpace(out);
  }
  // Counted in code points so that no character is split: 401 become 399 and the ellipsis, 400 in
  // all.
  if (base::RuneCount(detail) > kGhDetailRunes) detail = base::FirstRunes(detail, kGhDetailRunes - 1) + "…";
  return detail;
}

catchup::Output execGh(const base::Context& ctx, const std::optional<std::string>& input,
                       const std::vector<std::string>& args) {
  base::RunOptions options;
  options.args.reserve(args.size() + 1);
  options.args.emplace_back("gh");
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env = catchup::EnvironmentWith({"GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "NO_COLOR=1"});
  options.stdin_data = input.value_or("");
  options.ctx = ctx;
  const std::vector<std::string> logged = ghArgsForLog(args);
  // Every failure is worded here, from the masked arguments only. The cause is wrapped, so its
  // kind can still be read from the finished error.
  const auto fail = [&](const base::Error& cause, const std::string& detail) {
    return base::Errorf("gh %s: %w (%s)", base::Join(logged, " "), cause, detail);
  };
  base::Result<base::RunResult> run = base::Run(options);
  if (!run) return catchup::Output{"", fail(run.error(), "")};
  if (run->exit.Success()) return catchup::Output{std::move(run->stdout_text), std::nullopt};
  // A run stopped by its context looks like any killed program; asking the context adds whether a
  // deadline or a cancellation ended it.
  base::ErrorKind kind = base::ErrorKind::kNone;
  if (std::optional<base::Error> ended = ctx.Err()) kind = ended->Kind();
  // The detail has to be taken first, because the next line moves standard output away.
  std::string detail = ghDetail(run->stdout_text, run->stderr_text);
  return catchup::Output{std::move(run->stdout_text), fail(base::Error(run->exit.String(), kind), detail)};
}

// The text after the first `pattern` up to the next double quote, or none.
std::optional<std::string> quotedAfter(std::string_view text, std::string_view pattern) {
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + pattern.size();
  const std::size_t end = text.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

}  // namespace

catchup::Output ghRun(Daemon& d, const base::Context& ctx, const std::optional<std::string>& input,
                      const std::vector<std::string>& args) {
  if (d.walks->gh) return d.walks->gh(ctx, input.value_or(""), args);
  return execGh(ctx, input, args);
}

std::vector<std::string> ghArgsForLog(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) {
    // Without "=" the name is the whole argument, so the size check below lets a bare "body"
    // through unchanged.
    const std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name.size() < a.size() && (name == "body" || name == "title")) {
      out.push_back(std::string(name) + "=…");
    } else {
      out.push_back(a);
    }
  }
  return out;
}

std::string ghReason(const base::Error& err) {
  const std::string& text = err.Message();
  // The first pattern fits only a list that starts with a string; with `"errors":[{` the message
  // is used.
  for (std::string_view pattern : {R"("errors":[")", R"("message":")"}) {
    if (std::optional<std::string> taken = quotedAfter(text, pattern)) {
      // "Review Can not approve your own pull request." becomes "Can not approve your own pull
      // request"; several final dots are all removed.
      return base::TrimRight(base::TrimPrefix(*taken, "Review "), ".");
    }
  }
  // Reached when no JSON text was found, as with "HTTP 404: Not Found". The order here decides,
  // not the position in the text.
  for (const char* phrase : {"Can not approve your own pull request", "Resource not accessible by integration",
                             "Not Found", "Validation Failed"}) {
    if (base::Contains(text, phrase)) return phrase;
  }
  return "it gave an error";
}

}  // namespace pellora::daemon
