/*
 * Turns a request in plain words into a checked plugin draft by asking the claude command line and
 * testing what comes back. Build drives the rest: prompt makes the opening text, ask runs the
 * model, writeDraft puts the answer on disk, then CheckDir and pythonParses judge the files there.
 * These stages report problems as plain sentences, and an empty list means go on. The sentences
 * are recorded with the attempt and also become the next prompt, so their wording is read by the
 * model. All state of a build lives in Build's local variables and in the draft's directory.
 */
#include "plugin/builder.h"

#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "json/marshal.h"
#include "json/parse.h"
#include "json/record.h"
#include "plugin/embedded.h"
#include "re2/re2.h"
#include "scene/scene.h"

// POSIX has programs declare this themselves. It is an array of NAME=value strings ended by a null
// pointer.
extern char** environ;

namespace pellora::plugin {

// The JSON library finds these overloads by argument type, so they must stay in the namespace of
// the structs. A passing attempt has no errors and is written with its seconds alone.
void to_json(json::Value& j, const Attempt& v) {
  json::Writer w(j);
  w.Always("seconds", v.Seconds);
  w.OmitEmpty("errors", v.Errors);
}

// A failed build still writes draft_id, as an empty string, so readers can count on the key.
void to_json(json::Value& j, const BuildResult& v) {
  json::Writer w(j);
  w.Always("draft_id", v.DraftID);
  w.Always("attempts", v.Attempts);
  w.Always("seconds", v.Seconds);
}

std::string_view builderSystemPrompt() { return embedded::builder_system; }

namespace {

// Takes off one line break at most, so "a\n\n" keeps its first. The prompt adds its own blank
// lines between sections.
std::string trimFinalBreak(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

// The steady clock keeps durations right when the system time is changed during a build.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// Only ASCII letters are lowered; other characters outside a-z, 0-9 and "-" become dashes. "Show
// me!" turns into "show-me-" and is trimmed to "show-me". A request with nothing usable leaves an
// empty slug, and the id is then a dash and the number.
std::string draftID(std::string_view request, base::Time now) {
  std::string lower;
  for (char c : request) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Compiled once and shared, which is fine across threads because matching does not change an
  // RE2. A run of other characters gives one dash, but dashes already in the text are kept, so "a
  // - b" becomes "a---b".
  static const re2::RE2 other("[^a-z0-9-]+");
  re2::RE2::GlobalReplace(&lower, other, "-");
  auto trim = [](std::string s) {
    std::size_t a = s.find_first_not_of('-');
    // A string of dashes alone has no first other character, and substr would throw on npos.
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of('-') - a + 1);
  };
  std::string slug = trim(lower);
  // The slug is plain ASCII by now, so a cut by bytes cannot split a character. The cut may leave
  // a dash at the end, hence the second trim.
  if (slug.size() > 40) slug = trim(slug.substr(0, 40));
  return base::Sprintf("%s-%d", slug, static_cast<long long>(now.Unix() % 100000));
}

std::vector<std::string> scrubbed(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    // An entry with no "=" is taken whole as the name, since substr accepts npos as its length.
    std::string name = e.substr(0, e.find('='));
    // CLAUDECODE is matched exactly and the other two as prefixes, so CLAUDECODE_NOT stays.
    if (name.starts_with("ZELLIJ") || name.starts_with("CLAUDE_CODE") || name == "CLAUDECODE") continue;
    out.push_back(e);
  }
  return out;
}

// The text depends on nothing but the arguments and embedded files, so Build can make it once and
// repeat it word for word in each retry. With no context the whole section is left out, heading
// included.
std::string Builder::prompt(std::string_view request, std::string_view context) const {
  std::string p = "# The request\n\nThe person said: \"" + std::string(request) + "\"\n\n";
  if (!context.empty()) p += "What is true about their world:\n" + std::string(context) + "\n\n";
  p += "# A worked example plugin\n\n## manifest.json\n\n" + trimFinalBreak(embedded::example_manifest) +
       "\n\n## main.py\n\n" + trimFinalBreak(embedded::example_main) + "\n\n## scene.json\n\n" +
       trimFinalBreak(embedded::example_scene) +
       "\n\n\n# The scene schema (JSON Schema; a resolved scene must validate)\n\n" +
       trimFinalBreak(scene::SchemaText()) + "\n\n\n# The manifest schema\n\n" +
       trimFinalBreak(ManifestSchemaText()) +
       "\n\n\nNow write the plugin for the request above. Reply with the JSON object only.\n";
  return p;
}

base::Result<std::string> Builder::ask(const base::Context& ctx, const std::string& prompt) const {
  base::RunOptions o;
  // With -p the command prints one answer and exits. The strict flag limits it to the MCP servers
  // in the given config, which lists none. The prompt is not an argument; it goes in on standard
  // input.
  o.args = {Claude.empty() ? "claude" : Claude,
            "-p",
            "--allowed-tools",
            "",
            "--strict-mcp-config",
            "--mcp-config",
            R"({"mcpServers":{}})",
            "--setting-sources",
            "",
            "--append-system-prompt",
            std::string(builderSystemPrompt())};
  if (!Model.empty()) {
    o.args.push_back("--model");
    o.args.push_back(Model);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The marker is added after the scrub, to this copy; the daemon's own environment is not
  // changed.
  env = scrubbed(env);
  env.push_back("PELLORA_INTERNAL=1");
  o.env = std::move(env);
  o.stdin_data = prompt;
  o.ctx = ctx;
  o.kill_group_after = true;
  auto r = base::Run(o);
  if (!r) return base::Fail(base::Sprintf("claude: %v (%s)", r.error(), ""));
  // A command that ran but failed reports its exit status and trimmed stderr, as in "claude: exit
  // status 3 (overloaded)". The case above has no process output to show, so its brackets stay
  // empty.
  if (!r->exit.Success())
    return base::Fail(base::Sprintf("claude: %s (%s)", r->exit.String(), base::TrimSpace(r->stderr_text)));
  return base::TrimSpace(r->stdout_text);
}

// An answer that cannot be used is turned away before the directory is touched, leaving an earlier
// draft in place. After that, problems are gathered without stopping, so the model hears of them
// all at once.
std::vector<std::string> writeDraft(const std::string& dir, std::string_view answer) {
  std::string text = base::TrimSpace(answer);
  // Keeps what lies from the first "{" to the last "}", which drops code fences and remarks around
  // the object. Text with no braces is left whole and fails in the parser.
  if (auto open = text.find('{'); open != std::string::npos && open != 0) text = text.substr(open);
  if (auto close = text.rfind('}'); close != std::string::npos) text = text.substr(0, close + 1);
  // Numbers keep their spelling, so 2.50 in a manifest is written back as 2.50.
  auto decoded = json::ParseKeepingNumbers(text);
  std::string decode_error;
  if (!decoded) decode_error = decoded.error().Message();
  else if (!decoded->is_object()) decode_error = "json: cannot unmarshal " + std::string(decoded->is_array() ? "array" : "value") + " into Go value of type struct { Files map[string]json.RawMessage }";
  else if (auto f = decoded->find("files"); f != decoded->end() && !f->is_object() && !f->is_null())
    decode_error = "json: cannot unmarshal " + std::string(f->is_array() ? "array" : f->is_string() ? "string" : "value") +
                   " into Go struct field .files of type map[string]json.RawMessage";
  if (!decode_error.empty())
    return {"the answer is not one JSON object of the form {\"files\": {...}}: " + decode_error};
  // A missing "files" gives the empty default and a null one is no object; both end as "the answer
  // has no files".
  const json::Value files = decoded->value("files", json::Value::object());
  if (!files.is_object() || files.empty()) return {"the answer has no files"};

  (void)base::RemoveAll(dir);
  // The directory starts empty, so a file left out of this answer cannot survive from the last one
  // and pass the checks.
  if (auto st = base::MkdirAll(dir, 0755); !st) return {st.error().Message()};
  std::vector<std::string> problems;
  for (const auto& [name, value] : files.items()) {
    // Keeps writes inside the directory: a name with a separator differs from its base name, and
    // the leading dot rules out "..".
    if (name.empty() || name[0] == '.' || base::Base(name) != name) {
      problems.push_back(base::Sprintf("file name %q must be a plain name with no directory", name));
      continue;
    }
    std::string content;
    // Strings are written as they are, which suits main.py. Other values are written as indented
    // JSON, so the model may give the manifest as an object instead of quoted text.
    if (value.is_string()) content = value.get<std::string>();
    else content = json::Marshal(value, json::Indent::kTwoSpaces).value_or(value.dump());
    if (auto st = base::WriteFile(base::Join(dir, name), content, 0644); !st) problems.push_back(st.error().Message());
  }
  // Looks at the names in the answer, not at the disk, so a failed write is reported once and not
  // also as missing. scene.json is not required.
  for (const char* required : {"manifest.json", "main.py"})
    if (!files.contains(required)) problems.push_back(std::string("missing file ") + required);
  return problems;
}

std::vector<std::string> pythonParses(const std::string& path) {
  base::RunOptions o;
  // ast.parse builds a syntax tree without running the program. The path goes in as an argument,
  // so its characters need no quoting in the Python code.
  o.args = {"python3", "-c", "import ast,sys; ast.parse(open(sys.argv[1]).read(), sys.argv[1])", path};
  auto r = base::Run(o);
  if (r && r->exit.Success()) return {};
  std::string output = r ? r->stdout_text + r->stderr_text : "";
  return {"main.py does not parse: " + base::TrimSpace(output)};
}

BuildOutcome Builder::Build(const base::Context& ctx, std::string_view request, std::string_view context) const {
  const auto started = std::chrono::steady_clock::now();
  // A negative setting passes through, the loop does not run, and the build fails after 0
  // attempts.
  const int attempts = Attempts == 0 ? 4 : Attempts;
  const std::string first = prompt(request, context);
  // The id is made once, before the loop, so the attempts share a directory and the draft on disk
  // is the one last written.
  const std::string id = draftID(request, base::Time::Now());
  const std::string dir = Store.DraftDir(id);
  BuildOutcome out;
  std::string current = first;
  for (int n = 1; n <= attempts; ++n) {
    const auto attempt_start = std::chrono::steady_clock::now();
    std::vector<std::string> problems;
    std::string answer;
    // Set only when the files were written, CheckDir accepted them and main.py parses; it is what
    // ends the loop with success.
    std::optional<Plugin> passed;
    if (auto a = ask(ctx, current); !a) {
      problems = {a.error().Message()};
    } else {
      answer = *a;
      problems = writeDraft(dir, answer);
      if (problems.empty()) {
        // CheckDir reads the files back from disk, so it has to follow a clean writeDraft. It
        // gives either the plugin or its list of problems.
        Checked c = CheckDir(dir);
        if (!c) problems = c.error();
        else {
          problems = pythonParses(base::Join(dir, "main.py"));
          if (problems.empty()) passed = std::move(*c);
        }
      }
    }
    // Recorded before the outcome is looked at, so the passing attempt is in the list too.
    out.result.Attempts.push_back({secondsSince(attempt_start), problems});
    if (passed) {
      out.result.DraftID = id;
      out.result.plugin = std::move(passed);
      out.result.Seconds = secondsSince(started);
      return out;
    }
    if (Logf)
      Logf(base::Sprintf("plugin build %s: attempt %d had %d problems: %s", id, n, problems.size(),
                         base::Join(problems, " | ")));
    // Checked once the attempt is recorded and logged: a cancelled build keeps its history but
    // does not ask the model again.
    if (ctx.Done()) break;
    std::string shown = answer.size() > 30000 ? answer.substr(0, 30000) + "\n...(cut)" : answer;
    std::string retry = "# Your previous answer\n\n" + shown + "\n\n# Problems with it\n\n";
    for (const auto& p : problems) retry += "- " + p + "\n";
    retry += "\nFix every problem and reply with the whole corrected JSON object.";
    // Built from the opening prompt, not from the last retry, so the model sees just its latest
    // answer and problems and the text does not grow with each round.
    current = first + "\n\n" + retry;
  }
  out.result.Seconds = secondsSince(started);
  // Counts the attempts made, which is below the limit when the context ended the loop early.
  out.status = base::Fail(base::Sprintf("no plugin passed after %d attempts", out.result.Attempts.size()));
  return out;
}

}  // namespace pellora::plugin
