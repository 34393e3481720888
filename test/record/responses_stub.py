#!/usr/bin/env python3
"""A stand-in for the Responses API that `codex exec` talks to while
test/record/codex_rollouts.sh records rollouts. It answers every POST to
.../responses with a server-sent event stream chosen from the newest user
prompt and the tool outputs that followed it, using the tool names and
argument names that Codex itself offered in the request. Listens on
127.0.0.1 only; the port goes to the file named by the first argument."""

import json
import os
import re
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

UUID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
counter = [0]
NAMESPACES = {}


def next_id(prefix):
    counter[0] += 1
    return f"{prefix}_{counter[0]}"


def text_of(item):
    content = item.get("content")
    if isinstance(content, str):
        return content
    return "".join(p.get("text", "") for p in content or [] if isinstance(p, dict))


def tools_of(body):
    """Tool name to its JSON-schema properties (None for free-form tools);
    the namespaces of namespaced tools go to NAMESPACES."""
    out = {}
    for tool in body.get("tools") or []:
        name = tool.get("name") or (tool.get("function") or {}).get("name")
        if tool.get("type") == "namespace":
            for inner in tool.get("tools") or []:
                out[inner.get("name")] = (inner.get("parameters") or {}).get("properties") or {}
                NAMESPACES[inner.get("name")] = name
            continue
        if not name:
            continue
        if tool.get("type") == "custom":
            out[name] = None
        else:
            out[name] = (tool.get("parameters") or {}).get("properties") or {}
    return out


def message(text):
    return {"type": "message", "role": "assistant", "id": next_id("msg"), "phase": "final_answer",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}


def call(name, args, tools):
    if tools.get(name, {}) is None:
        return {"type": "custom_tool_call", "name": name, "call_id": next_id("call"), "id": next_id("ctc"),
                "input": args if isinstance(args, str) else json.dumps(args)}
    item = {"type": "function_call", "name": name, "call_id": next_id("call"), "id": next_id("fc"),
            "arguments": json.dumps(args)}
    if name in NAMESPACES:
        item["namespace"] = NAMESPACES[name]
    return item


def command_call(cmd, tools):
    if "exec_command" in tools:
        return call("exec_command", {"cmd": cmd}, tools)
    if "shell_command" in tools:
        return call("shell_command", {"command": cmd}, tools)
    return call("shell", {"command": ["bash", "-lc", cmd]}, tools)


PATCH = """*** Begin Patch
*** Add File: b.txt
+new file b
*** Update File: a.txt
@@
 keep
--- old
+++i;
*** End Patch
"""


def answer(body):
    items = body.get("input") or []
    tools = tools_of(body)
    last_user = max((i for i, it in enumerate(items)
                     if it.get("type") == "message" and it.get("role") == "user"), default=-1)
    prompt = text_of(items[last_user]) if last_user >= 0 else ""
    outputs = [it for it in items[last_user + 1:] if it.get("type", "").endswith("_output")]
    step = len(outputs)
    if "CHILD TASK" in prompt:
        return [message("The helper counted three files.")]
    if "two commands" in prompt:
        if step == 0:
            return [command_call("echo hello from codex", tools)]
        if step == 1:
            return [command_call("ls /nonexistent-pellora-dir", tools)]
        return [message("One command worked and one failed.")]
    if "patch" in prompt:
        if step == 0:
            if tools.get("apply_patch", {}) is None:
                return [call("apply_patch", PATCH, tools)]
            return [call("apply_patch", {"input": PATCH}, tools)]
        return [message("Patched a.txt and added b.txt.")]
    if "helper" in prompt:
        spawn = next((n for n in ("spawn_agent",) if n in tools), None)
        if spawn is None:
            return [message("No spawn tool was offered.")]
        if step == 0:
            props = tools[spawn] or {}
            args = {"message": "CHILD TASK: count the files here"}
            if "task_name" in props:
                args["task_name"] = "count_files"
            if "agent_type" in props:
                args["agent_type"] = "default"
            return [call(spawn, args, tools)]
        if step == 1:
            found = UUID.findall(json.dumps(outputs[0]))
            wait = next((n for n in ("wait_agent", "wait") if n in tools), None)
            if not found or wait is None:
                return [message("The helper could not be waited for.")]
            props = tools[wait] or {}
            args = {}
            for key in ("targets", "ids"):
                if key in props:
                    args[key] = [found[0]]
            if "timeout_ms" in props:
                args["timeout_ms"] = 60000
            return [call(wait, args, tools)]
        return [message("The helper is done.")]
    if "image" in prompt:
        if step == 0 and "view_image" in tools:
            path = re.search(r"(/\S+\.png)", prompt)
            return [call("view_image", {"path": path.group(1) if path else "/tmp/pixel.png"}, tools)]
        return [message("The image is one pixel.")]
    if "search" in prompt:
        return [{"type": "web_search_call", "id": next_id("ws"), "status": "completed",
                 "action": {"type": "search", "query": "pellora codex rollouts"}},
                message("The search found nothing new.")]
    if "escalate" in prompt:
        if step == 0:
            args = {"cmd": "touch escalated.txt"}
            props = tools.get("exec_command") or {}
            if "sandbox_permissions" in props:
                args["sandbox_permissions"] = "require_escalated"
            if "justification" in props:
                args["justification"] = "It writes outside the workspace."
            item = command_call(args["cmd"], tools)
            if item.get("name") == "exec_command":
                item["arguments"] = json.dumps(args)
                item["call_id"] = "call_1"
            return [item]
        return [message("The command was not run.")]
    if "long story" in prompt:
        return [message(" ".join(f"Word{i}" for i in range(400)) + ".")]
    if "slow" in prompt:
        # Long enough for what a test does while the turn runs (an
        # interrupt, a reply steered in and seen queued, a daemon stopped
        # before Codex reads that reply), short enough not to hold a test
        # that waits for the turn's end.
        time.sleep(20)
        return [message("Too late.")]
    return [message("Hello from the stub.")]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("stub: " + fmt % args + "\n")

    def do_GET(self):
        body = json.dumps({"data": [], "models": []}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.headers.get("Content-Encoding") == "zstd":
            self.send_error(415)
            return
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            self.send_error(400)
            return
        if not self.path.endswith("/responses"):
            self.do_GET()
            return
        if os.environ.get("STUB_DUMP"):
            with open(os.environ["STUB_DUMP"], "a") as dump:
                dump.write(json.dumps(body) + "\n")
        out = answer(body)
        rid = next_id("resp")
        events = [("response.created", {"type": "response.created", "response": {"id": rid}})]
        for index, item in enumerate(out):
            events.append(("response.output_item.added",
                           {"type": "response.output_item.added", "output_index": index, "item": item}))
            # A message's text also streams word by word, as the real API does.
            if item.get("type") == "message":
                for word in re.findall(r"\S+\s*", text_of(item)):
                    events.append(("response.output_text.delta",
                                   {"type": "response.output_text.delta", "item_id": item["id"],
                                    "output_index": index, "content_index": 0, "delta": word}))
            events.append(("response.output_item.done",
                           {"type": "response.output_item.done", "output_index": index, "item": item}))
        events.append(("response.completed", {"type": "response.completed", "response": {
            "id": rid, "usage": {"input_tokens": 1200, "input_tokens_details": {"cached_tokens": 0},
                                 "output_tokens": 40, "output_tokens_details": {"reasoning_tokens": 0},
                                 "total_tokens": 1240}}}))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        for name, data in events:
            self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
            self.wfile.flush()
        self.close_connection = True


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


if __name__ == "__main__":
    main()
