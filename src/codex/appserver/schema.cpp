// The embedded schema of Codex 0.155.1: loading it, checking the members of
// what Codex sends against it (each novelty logged once), and comparing it
// with a list of names in use.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "codex/appserver/internal.h"
#include "json/parse.h"

namespace pellora::appserver {

namespace {

// Turns the embedded schema text into lookup tables and compares names against them. tableOf
// builds one table per section, EmbeddedSchema gathers them, and Missing and checkFields look
// names up. In a table, a name with nullopt is known but has no member list, while an absent name
// is unknown. An absent section gives an empty table.
Schema::Table tableOf(const json::Value& doc, std::string_view key) {
  Schema::Table out;
  const json::Value* t = member(doc, key);
  if (t == nullptr || !t->is_object()) return out;
  for (const auto& [name, members] : t->items()) {
    if (members.is_null()) {
      out[name] = std::nullopt;
      continue;
    }
    std::vector<std::string> list;
    // The order of the document is kept, and checkFields searches these lists by bisection, so
    // schema.json has to list members sorted by byte value.
    for (const auto& m : members) list.push_back(m.get<std::string>());
    out[name] = std::move(list);
  }
  return out;
}

}  // namespace

Schema EmbeddedSchema() {
  auto doc = json::Parse(EmbeddedSchemaText());
  if (!doc || !doc->is_object()) {
    std::fprintf(stderr, "appserver: schema.json is not valid: %s\n",
                 doc ? "not an object" : doc.error().Message().c_str());
    // Without a schema no message could be checked, so a broken document stops the process at
    // once.
    std::abort();
  }
  Schema s;
  s.CodexVersion = strOf(member(*doc, "codex_version"));
  s.ClientRequests = tableOf(*doc, "client_requests");
  s.Notifications = tableOf(*doc, "notifications");
  s.ServerRequests = tableOf(*doc, "server_requests");
  s.Types = tableOf(*doc, "types");
  return s;
}

// Each absent name is reported with its kind in front, and sorting the finished texts groups them
// by kind. An unknown request "aa/new" and type "Nope" give "client request aa/new", then "type
// Nope".
std::vector<std::string> Schema::Missing(const Used& used) const {
  std::vector<std::string> out;
  auto check = [&](const std::vector<std::string>& names, const Table& table, const char* what) {
    for (const auto& n : names) {
      if (table.find(n) == table.end()) out.push_back(std::string(what) + " " + n);
    }
  };
  check(used.ClientRequests, ClientRequests, "client request");
  check(used.Notifications, Notifications, "notification");
  check(used.ServerRequests, ServerRequests, "server request");
  check(used.Types, Types, "type");
  std::sort(out.begin(), out.end());
  return out;
}

void Client::checkFields(std::string_view type_name, const std::string& where, const json::Value& params) {
  const std::optional<std::vector<std::string>>* list = nullptr;
  // A type name selects a list from Types. Without one, where is the method and is looked up in
  // the notifications first, then in the server requests.
  if (!type_name.empty()) {
    if (auto it = schema.Types.find(std::string(type_name)); it != schema.Types.end()) list = &it->second;
  } else if (auto it = schema.Notifications.find(where); it != schema.Notifications.end()) {
    list = &it->second;
  } else if (auto rit = schema.ServerRequests.find(where); rit != schema.ServerRequests.end()) {
    list = &rit->second;
  }
  // There is nothing to compare for an unknown name, a name without a member list, or a value that
  // is not an object.
  if (list == nullptr || !*list || !params.is_object()) return;
  const auto& known = **list;
  for (const auto& [name, value] : params.items()) {
    if (!std::binary_search(known.begin(), known.end(), name)) {
      if (once("field:" + where + ":" + name)) {
        logf("codex app-server: Codex %s sent field %q in %s, which Pellora (checked against %s) does not know; "
             "ignoring it",
             versionText(), name, where, kCodexVersion);
      }
    }
    // Descent stops after one level: the calls below pass a type name, so the nested call checks
    // its own members and goes no deeper.
    if (!type_name.empty()) continue;
    if (name == "thread") {
      checkFields("Thread", where + " thread", value);
    } else if (name == "turn") {
      checkFields("Turn", where + " turn", value);
    } else if (name == "tokenUsage") {
      checkFields("ThreadTokenUsage", where + " tokenUsage", value);
    }
  }
}

}  // namespace pellora::appserver
