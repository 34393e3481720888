// The usage text of `pellora`: 68 lines, printed by the help words, on a
// missing command word and after an unknown one.
#include "cmd/commands.h"

namespace pellora::cmd {

// Holds the help text as one raw string literal, so quotes, backslashes and line breaks print
// exactly as typed here, and only the closing delimiter with its tag ends it. The text starts
// right after the opening parenthesis, which keeps a blank line off the top, and ends with a
// newline. Descriptions start after 30 characters; a command form too long for that puts its
// description on the next line behind 30 blanks. Nothing here is generated from the command table,
// so a new row there needs its line added by hand. The __plugin-sandbox row has no line here.
const std::string_view kUsage = R"usage(pellora - brief me about my coding sessions instead of making me read them

Usage:
  pellora daemon              Run the daemon in the foreground
  pellora status              Show what the daemon currently believes
  pellora scorecard [--week]  The roadmap's numbers against their targets, for the last day or week
  pellora scorecard --say     Have Pellora say the weekly scorecard now
  pellora clear [--yes]       Clear every waiting briefing, unheard; asks first unless --yes
  pellora say <text>          Speak text through the configured voice
  pellora setup               Set Pellora up on this machine: hooks, MCP server, Claude Code check,
                              tailnet, voice, the login agent, and pairing the app
  pellora setup voice         Choose the voice engine (OpenAI, Gemini, ElevenLabs or a local
                              model), give it a key or URL, and hear it once before it is saved
  pellora pair [--end-grace]  Show a code to pair a phone or Mac, so it can act on your sessions
  pellora devices             The paired devices
  pellora unpair <device>     Take a device's pairing away, by id or name
  pellora voice test [text]   Make one utterance with the configured engine and play it
  pellora voice list          The configured engine's voices
  pellora reply <text>        Send text to the session that last spoke
  pellora tell <text>         Say one thing; Pellora works out which sessions it is about
  pellora interrupt <session> Stop a session's current turn, like pressing Escape in it
  pellora new [--codex|--agy] <project> [prompt...]
                              Start a session in a project's zellij tab, prompt as its first message
  pellora hook stop           Claude Code Stop hook (reads JSON on stdin)
  pellora hook session-start  Claude Code SessionStart hook, injects the answer style, reports the session
  pellora hook session-end    Claude Code SessionEnd hook, reports the session ending
  pellora hook notification   Claude Code Notification hook, reports a permission prompt waiting
  pellora style               Show the answer style and whether it applies here
  pellora style edit          Edit it in $EDITOR, starting from the default
  pellora style reset         Go back to the default Pellora ships
  pellora mcp                 MCP server, run by Claude Code inside a session
  pellora push test           Send a test push notification to registered devices
  pellora relay enroll <invite> [--url URL]
                              Enroll with the push relay, for a daemon without the APNs key (#678)
  pellora relay status        Whether this daemon is enrolled, and what the relay has for it
  pellora relay forget        Delete this daemon's relay credential
  pellora install             Register the Pellora hooks in ~/.claude/settings.json
  pellora install --codex     The same for Codex, in ~/.codex
  pellora install --agy       The same for Antigravity's agy, in ~/.gemini/config
  pellora uninstall [--codex|--agy]
                              Remove them again
  pellora service install     Run the daemon at login on macOS (a launchd agent)
  pellora service uninstall   Stop it and remove the agent
  pellora plugin build <request> [--context <text>]
                              Have a model write a visual plugin, and preview it on the app (#526)
  pellora plugin preview <draft>
                              Show a draft's preview again
  pellora plugin approve <draft>
                              Install a draft, approving the capabilities it asks for
  pellora plugin list         The installed plugins
  pellora scene <plugin> [key=value...] [--say <line>]
                              Run a plugin and show its scene, with a line said over it
  pellora scene ask <text>    Let Pellora pick a plugin for something you said, and show it
  pellora scene show <file> [--say <line>]
                              Show a scene (or scene event) from a file on every app
  pellora scene check <file>  Validate a scene file against the schema, without a daemon
  pellora scene samples       List the built-in sample scenes (the walkthrough blocks)
  pellora scene sample <name> Show one of them
  pellora catchup [project] [--item n]
                              Where a project was left off and what to do next, or across every
                              project when none is named; --item drills into a suggestion (#512)
  pellora walk <what> [--project p] [--dir d] [--seconds n]
                              Walk through some code out loud: a pull request, a file or function,
                              how a feature works, or a whole repo (#540)
  pellora walk state          Where the tour being played has got to
  pellora version             Print the version

State lives in ~/.pellora (override with PELLORA_HOME).
)usage";

}  // namespace pellora::cmd
