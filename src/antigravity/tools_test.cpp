/*
 * Runs mapTool over a table of calls and compares name, id and arguments with the expected ones.
 * Each branch of mapTool has at least one row, and further rows cover missing, empty and wrongly
 * typed arguments.
 */
#include "antigravity/tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellora::antigravity {
namespace {

// `args` is JSON text, so "null" produces arguments that are no object; the made_up row uses this
// to show that they come out as {}.
convo::ToolUse Map(const std::string& name, const std::string& args) {
  toolCall call;
  call.name = name;
  call.args = json::Value::parse(args);
  return mapTool("id", call);
}

TEST(ToolsTest, CommonNamesAndKeys) {
  // A new mapping needs a row here. Rows with "{}" show which keys are kept when empty and which
  // are left out. View_File shows that names match by case: it is treated as an unknown tool,
  // keeping its name and losing only toolAction.
  const struct {
    std::string name, args, want_name, want_input;
  } cases[] = {
      {"view_file", R"({"AbsolutePath":"file:///x/y"})", "Read", R"({"file_path":"/x/y"})"},
      {"view_file", R"({"AbsolutePath":"","TargetFile":"/t"})", "Read", R"({"file_path":"/t"})"},
      {"view_file", "{}", "Read", R"({"file_path":""})"},
      {"write_to_file", R"({"TargetFile":"/a","CodeContent":"x"})", "Write", R"({"file_path":"/a","content":"x"})"},
      {"replace_file_content", R"({"TargetFile":"/a","TargetContent":"o","ReplacementContent":"n"})", "Edit",
       R"({"file_path":"/a","old_string":"o","new_string":"n"})"},
      {"multi_replace_file_content", R"({"TargetFile":"/a","ReplacementChunks":[{"TargetContent":"o","ReplacementContent":"n"},"s"]})",
       "MultiEdit",
       R"({"file_path":"/a","edits":[{"old_string":"o","new_string":"n"},{"old_string":"","new_string":""}]})"},
      {"multi_replace_file_content", R"({"TargetFile":"/a"})", "MultiEdit", R"({"file_path":"/a","edits":null})"},
      {"run_command", R"({"CommandLine":"ls"})", "Bash", R"({"command":"ls"})"},
      {"run_command", R"({"CommandLine":"ls","toolSummary":"list","Cwd":"/w"})", "Bash",
       R"({"command":"ls","description":"list","cwd":"/w"})"},
      {"grep_search", "{}", "Grep", R"({"pattern":""})"},
      {"find_by_name", R"({"Pattern":"*.go","SearchDirectory":"file:///src"})", "Glob",
       R"({"pattern":"*.go","path":"/src"})"},
      {"search_web", R"({"Query":"q"})", "WebSearch", R"({"query":"q"})"},
      {"read_url_content", R"({"URL":"u"})", "WebFetch", R"({"url":"u"})"},
      {"ask_question", R"({"questions":[{"question":"Q?","options":["a",{"label":"b","x":1},3],"is_multi_select":"true"},7]})",
       "AskUserQuestion",
       R"({"questions":[{"question":"Q?","options":[{"label":"a"},{"label":"b","x":1}],"multiSelect":false}]})"},
      {"invoke_subagent",
       R"({"Subagents":[{"Name":"  ","description":"review"},{"Prompt":"\n first line \nsecond"}],"toolSummary":"s"})",
       "Agent", R"({"description":"review; first line"})"},
      {"invoke_subagent", R"({"Subagents":[{}],"toolSummary":"s"})", "Agent", R"({"description":"s"})"},
      {"call_mcp_tool", R"({"ServerName":"gh","ToolName":"pr","Arguments":{"n":1},"toolSummary":"x"})", "mcp__gh__pr",
       R"({"n":1})"},
      {"call_mcp_tool", R"({"ServerName":"gh","ToolName":"pr","Arguments":"n"})", "mcp__gh__pr", "{}"},
      {"call_mcp_tool", R"({"ServerName":"gh","toolAction":"a","toolSummary":"s","k":1})", "call_mcp_tool",
       R"({"ServerName":"gh","k":1})"},
      {"View_File", R"({"AbsolutePath":"/a","toolAction":"a"})", "View_File", R"({"AbsolutePath":"/a"})"},
      {"made_up", "null", "made_up", "{}"},
  };
  for (const auto& c : cases) {
    const convo::ToolUse use = Map(c.name, c.args);
    EXPECT_EQ(use.ID, "id");
    // Several rows share a tool name, so the arguments are printed too, to tell which row failed.
    EXPECT_EQ(use.Name, c.want_name) << c.name << " " << c.args;
    // ASSERT rather than EXPECT, since the next check dereferences the pointer; a null here ends
    // the test and skips the remaining rows.
    ASSERT_TRUE(use.Input);
    // Both sides become plain nlohmann::json, whose objects compare without regard to key order,
    // so want_input may list its keys in any order.
    EXPECT_EQ(nlohmann::json(*use.Input), nlohmann::json::parse(c.want_input)) << c.name << " " << c.args;
  }
}

}  // namespace
}  // namespace pellora::antigravity
