// The built-in sample scenes, one scene event per sample, as event files
// hold them: each wraps its document with the line said over it.
#include "scene/samplefiles.h"

namespace pellora::scene {

// Pairs a file name with the JSON text of a scene event and hands the whole set out as one shared,
// read-only list. Within an event, cues refer to elements by id, so renaming an id means changing
// the cues that target it. A cue's word counts from zero through the words of "say": in
// definition.json, "The handler calls backoff here. Opening it" puts "Opening" at word 5, where
// the definition is built. Rewording "say" therefore shifts the cues after the edit. Elements
// marked "enter": "cue" each have a matching "build" cue, while lighting also works on elements
// that have no such mark.
const std::vector<sampleFile>& sampleFiles() {
  // Built once, on the first call, and C++ makes that initialisation safe when threads race to it.
  // The json delimiter on the raw strings is needed because some texts contain a parenthesis
  // followed by a quote, as in "push(result)", which would end a plain raw string early; no text
  // may contain the full closing sequence. Backslashes stay as written, so \n inside a "source" is
  // a JSON escape and not a C++ one. Highlight lines count from "first_line": in code.json the
  // excerpt starts at 88, so its sixth line is 93, the one that caps the body. Entries are sorted
  // by file name.
  static const std::vector<sampleFile> files{
      {"callgraph.json", R"json({
  "scene_id": "sample-callgraph",
  "plugin": "sample",
  "say": "The deploy script starts in its entry point, which calls main. Main runs the checks first, and only when they pass does it hand over to the deploy tool.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "How deploy.sh calls its parts",
    "summary": "The call graph of the deploy script: its entry point calls main, which runs the checks and then the deploy tool.",
    "root": {
      "type": "callgraph",
      "eyebrow": "scripts/deploy.sh",
      "direction": "down",
      "nodes": [
        {
          "id": "entry",
          "label": "deploy.sh",
          "detail": "entry point"
        },
        {
          "id": "main",
          "label": "main",
          "detail": "parses flags, picks the target"
        },
        {
          "id": "checks",
          "label": "run_checks",
          "detail": "lint, tests, clean tree",
          "tone": "amber",
          "enter": "cue"
        },
        {
          "id": "lint",
          "label": "lint",
          "enter": "cue"
        },
        {
          "id": "tests",
          "label": "unit_tests",
          "enter": "cue"
        },
        {
          "id": "tool",
          "label": "deployctl push",
          "detail": "the deploy tool",
          "tone": "green",
          "enter": "cue"
        }
      ],
      "edges": [
        {
          "id": "e1",
          "from": "entry",
          "to": "main"
        },
        {
          "id": "e2",
          "from": "main",
          "to": "checks",
          "label": "first",
          "enter": "cue"
        },
        {
          "id": "e3",
          "from": "checks",
          "to": "lint",
          "enter": "cue"
        },
        {
          "id": "e4",
          "from": "checks",
          "to": "tests",
          "enter": "cue"
        },
        {
          "id": "e5",
          "from": "main",
          "to": "tool",
          "label": "when checks pass",
          "enter": "cue"
        }
      ]
    },
    "cues": [
      {
        "word": 0,
        "do": "light",
        "target": "entry"
      },
      {
        "word": 8,
        "do": "light",
        "target": "main"
      },
      {
        "word": 11,
        "do": "build",
        "target": "checks"
      },
      {
        "word": 11,
        "do": "build",
        "target": "e2"
      },
      {
        "word": 13,
        "do": "build",
        "target": "lint"
      },
      {
        "word": 13,
        "do": "build",
        "target": "tests"
      },
      {
        "word": 13,
        "do": "build",
        "target": "e3"
      },
      {
        "word": 13,
        "do": "build",
        "target": "e4"
      },
      {
        "word": 22,
        "do": "build",
        "target": "tool"
      },
      {
        "word": 22,
        "do": "build",
        "target": "e5"
      },
      {
        "word": 23,
        "do": "light",
        "target": "tool"
      }
    ]
  }
}
)json"},
      {"code.json", R"json({
  "scene_id": "sample-code",
  "plugin": "sample",
  "say": "Uploads come in here. The handler caps the body first, then reads the form and takes the file. It keeps only the base name, so a path in the name cannot escape the folder. The copy checks for errors, and an empty file is refused, which is where the review asks for a clearer answer.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "The upload handler, line by line",
    "summary": "A 44-line excerpt of the upload handler, read line by line, with a review comment on the empty-file check.",
    "root": {
      "type": "stack",
      "axis": "vertical",
      "spacing": 12,
      "children": [
        {
          "type": "tour",
          "layout": "rail",
          "stops": [
            {
              "id": "stop1",
              "label": "Entry",
              "title": "Where a request comes in"
            },
            {
              "id": "stop2",
              "label": "Parsing",
              "title": "Reading the request"
            },
            {
              "id": "stop3",
              "label": "Core",
              "title": "Core logic"
            },
            {
              "id": "stop4",
              "label": "Storage",
              "title": "Saving the result"
            },
            {
              "id": "stop5",
              "label": "Reply",
              "title": "Answering the caller"
            }
          ],
          "current": "stop3"
        },
        {
          "type": "code",
          "id": "view",
          "eyebrow": "server/upload.go",
          "path": "server/upload.go",
          "status": "modified",
          "first_line": 88,
          "language": "go",
          "source": "func (s *Server) handleUpload(w http.ResponseWriter, r *http.Request) {\n\tif r.Method != http.MethodPost {\n\t\thttp.Error(w, \"method not allowed\", http.StatusMethodNotAllowed)\n\t\treturn\n\t}\n\tr.Body = http.MaxBytesReader(w, r.Body, s.maxUpload)\n\tif err := r.ParseMultipartForm(32 << 20); err != nil {\n\t\thttp.Error(w, \"the upload is too large\", http.StatusRequestEntityTooLarge)\n\t\treturn\n\t}\n\tfile, header, err := r.FormFile(\"file\")\n\tif err != nil {\n\t\thttp.Error(w, \"no file in the form\", http.StatusBadRequest)\n\t\treturn\n\t}\n\tdefer file.Close()\n\n\tname := filepath.Base(header.Filename)\n\tif name == \".\" || name == \"/\" {\n\t\thttp.Error(w, \"the file has no name\", http.StatusBadRequest)\n\t\treturn\n\t}\n\tdst, err := os.CreateTemp(s.uploadDir, \"upload-*-\"+name)\n\tif err != nil {\n\t\ts.log.Printf(\"upload: %v\", err)\n\t\thttp.Error(w, \"could not store the file\", http.StatusInternalServerError)\n\t\treturn\n\t}\n\tdefer dst.Close()\n\n\tn, err := io.Copy(dst, file)\n\tif err != nil {\n\t\tos.Remove(dst.Name())\n\t\thttp.Error(w, \"could not store the file\", http.StatusInternalServerError)\n\t\treturn\n\t}\n\tif n == 0 {\n\t\tos.Remove(dst.Name())\n\t\thttp.Error(w, \"the file is empty\", http.StatusBadRequest)\n\t\treturn\n\t}\n\ts.log.Printf(\"upload: stored %s (%d bytes)\", dst.Name(), n)\n\twriteJSON(w, map[string]string{\"path\": \"/uploads/\" + filepath.Base(dst.Name())})\n}",
          "highlights": [
            {
              "id": "h-cap",
              "line": 93
            },
            {
              "id": "h-form",
              "line": 94,
              "span": 4
            },
            {
              "id": "h-file",
              "line": 98,
              "span": 5
            },
            {
              "id": "h-base",
              "line": 105,
              "tokens": [
                "filepath.Base"
              ]
            },
            {
              "id": "h-copy",
              "line": 118,
              "span": 6
            },
            {
              "id": "h-empty",
              "line": 124,
              "span": 5
            }
          ],
          "comments": [
            {
              "id": "review",
              "line": 124,
              "author": "reviewer",
              "text": "Say what to do next: an empty file usually means the picker failed, so ask the user to pick it again.",
              "footer": "Draft, not posted",
              "enter": "cue"
            }
          ]
        }
      ]
    },
    "cues": [
      {
        "word": 5,
        "do": "light",
        "target": "h-cap"
      },
      {
        "word": 10,
        "do": "unlight",
        "target": "h-cap"
      },
      {
        "word": 10,
        "do": "light",
        "target": "h-form"
      },
      {
        "word": 14,
        "do": "unlight",
        "target": "h-form"
      },
      {
        "word": 14,
        "do": "light",
        "target": "h-file"
      },
      {
        "word": 18,
        "do": "unlight",
        "target": "h-file"
      },
      {
        "word": 18,
        "do": "light",
        "target": "h-base"
      },
      {
        "word": 33,
        "do": "unlight",
        "target": "h-base"
      },
      {
        "word": 33,
        "do": "light",
        "target": "h-copy"
      },
      {
        "word": 38,
        "do": "unlight",
        "target": "h-copy"
      },
      {
        "word": 38,
        "do": "light",
        "target": "h-empty"
      },
      {
        "word": 44,
        "do": "build",
        "target": "review"
      }
    ]
  }
}
)json"},
      {"comment.json", R"json({
  "scene_id": "sample-comment",
  "plugin": "sample",
  "say": "Here is the comment I drafted for this line: the retry loop never stops on a cancelled context. It stays a draft until you say post.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "A draft review comment",
    "summary": "A draft review comment under the retry loop that ignores a cancelled context.",
    "root": {
      "type": "stack",
      "axis": "vertical",
      "spacing": 12,
      "children": [
        {
          "type": "tour",
          "layout": "rail",
          "stops": [
            {
              "id": "stop1",
              "label": "Entry",
              "title": "Where a request comes in"
            },
            {
              "id": "stop2",
              "label": "Parsing",
              "title": "Reading the request"
            },
            {
              "id": "stop3",
              "label": "Core",
              "title": "Core logic"
            },
            {
              "id": "stop4",
              "label": "Storage",
              "title": "Saving the result"
            },
            {
              "id": "stop5",
              "label": "Reply",
              "title": "Answering the caller"
            }
          ],
          "current": "stop4"
        },
        {
          "type": "code",
          "eyebrow": "store/retry.go",
          "path": "store/retry.go",
          "first_line": 41,
          "language": "go",
          "source": "func saveWithRetry(ctx context.Context, s *Store, rec Record) error {\n\tvar err error\n\tfor attempt := 0; attempt < 5; attempt++ {\n\t\tif err = s.save(rec); err == nil {\n\t\t\treturn nil\n\t\t}\n\t\ttime.Sleep(backoff(attempt))\n\t}\n\treturn err\n}",
          "highlights": [
            {
              "id": "h-loop",
              "line": 43
            },
            {
              "id": "h-sleep",
              "line": 47,
              "tone": "amber"
            }
          ],
          "comments": [
            {
              "id": "draft",
              "line": 47,
              "author": "Pellora",
              "text": "This sleep ignores ctx: a cancelled save keeps retrying for up to half a minute. Wait on ctx.Done() beside the timer.",
              "footer": "Draft: it will be posted to the pull request when you say so",
              "tone": "amber",
              "enter": "cue"
            }
          ]
        }
      ]
    },
    "cues": [
      {
        "word": 6,
        "do": "light",
        "target": "h-loop"
      },
      {
        "word": 10,
        "do": "light",
        "target": "h-sleep"
      },
      {
        "word": 3,
        "do": "build",
        "target": "draft"
      }
    ]
  }
}
)json"},
      {"definition.json", R"json({
  "scene_id": "sample-definition",
  "plugin": "sample",
  "say": "The handler calls backoff here. Opening it: the wait doubles with each attempt, capped at eight seconds.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "Jumping to backoff",
    "summary": "The retry loop with the definition of backoff opened over it: the wait doubles per attempt up to eight seconds.",
    "root": {
      "type": "stack",
      "axis": "vertical",
      "spacing": 12,
      "children": [
        {
          "type": "tour",
          "layout": "rail",
          "stops": [
            {
              "id": "stop1",
              "label": "Entry",
              "title": "Where a request comes in"
            },
            {
              "id": "stop2",
              "label": "Parsing",
              "title": "Reading the request"
            },
            {
              "id": "stop3",
              "label": "Core",
              "title": "Core logic"
            },
            {
              "id": "stop4",
              "label": "Storage",
              "title": "Saving the result"
            },
            {
              "id": "stop5",
              "label": "Reply",
              "title": "Answering the caller"
            }
          ],
          "current": "stop4"
        },
        {
          "type": "code",
          "eyebrow": "store/retry.go",
          "path": "store/retry.go",
          "first_line": 41,
          "language": "go",
          "source": "func saveWithRetry(ctx context.Context, s *Store, rec Record) error {\n\tvar err error\n\tfor attempt := 0; attempt < 5; attempt++ {\n\t\tif err = s.save(rec); err == nil {\n\t\t\treturn nil\n\t\t}\n\t\ttime.Sleep(backoff(attempt))\n\t}\n\treturn err\n}",
          "highlights": [
            {
              "id": "h-call",
              "line": 47,
              "tokens": [
                "backoff(attempt)"
              ]
            }
          ],
          "definition": {
            "id": "def",
            "enter": "cue",
            "title": "func backoff",
            "path": "store/backoff.go",
            "first_line": 9,
            "language": "go",
            "source": "func backoff(attempt int) time.Duration {\n\td := 250 * time.Millisecond << attempt\n\tif d > 8*time.Second {\n\t\treturn 8 * time.Second\n\t}\n\treturn d\n}",
            "highlights": [
              {
                "id": "d-double",
                "line": 10
              },
              {
                "id": "d-cap",
                "line": 11,
                "span": 3
              }
            ]
          }
        }
      ]
    },
    "cues": [
      {
        "word": 2,
        "do": "light",
        "target": "h-call"
      },
      {
        "word": 5,
        "do": "build",
        "target": "def"
      },
      {
        "word": 5,
        "do": "unlight",
        "target": "h-call"
      },
      {
        "word": 8,
        "do": "light",
        "target": "d-double"
      },
      {
        "word": 13,
        "do": "unlight",
        "target": "d-double"
      },
      {
        "word": 13,
        "do": "light",
        "target": "d-cap"
      }
    ]
  }
}
)json"},
      {"diff.json", R"json({
  "scene_id": "sample-diff",
  "plugin": "sample",
  "say": "The manifest change is small: the client library moves up a minor version, and the old test helper goes away.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "package.json changes",
    "summary": "One hunk of package.json: the client library goes from 2.3 to 2.4 and an unused test helper is removed.",
    "root": {
      "type": "stack",
      "axis": "vertical",
      "spacing": 12,
      "children": [
        {
          "type": "tour",
          "layout": "rail",
          "stops": [
            {
              "id": "stop1",
              "label": "Entry",
              "title": "Where a request comes in"
            },
            {
              "id": "stop2",
              "label": "Parsing",
              "title": "Reading the request"
            },
            {
              "id": "stop3",
              "label": "Core",
              "title": "Core logic"
            },
            {
              "id": "stop4",
              "label": "Storage",
              "title": "Saving the result"
            },
            {
              "id": "stop5",
              "label": "Reply",
              "title": "Answering the caller"
            }
          ],
          "current": "stop2"
        },
        {
          "type": "diff",
          "eyebrow": "package.json",
          "path": "package.json",
          "status": "modified",
          "change": "+1 -2",
          "first_line": 12,
          "old_first_line": 12,
          "language": "javascript",
          "source": "   \"dependencies\": {\n-    \"@acme/client\": \"^2.3.1\",\n+    \"@acme/client\": \"^2.4.0\",\n     \"zod\": \"^3.22.4\"\n   },\n   \"devDependencies\": {\n-    \"test-helper-legacy\": \"^0.9.0\",\n     \"vitest\": \"^1.2.0\"\n   }",
          "highlights": [
            {
              "id": "h-old",
              "line": 13,
              "old": true,
              "tone": "amber"
            },
            {
              "id": "h-new",
              "line": 13
            },
            {
              "id": "h-gone",
              "line": 17,
              "old": true
            }
          ]
        }
      ]
    },
    "cues": [
      {
        "word": 5,
        "do": "light",
        "target": "h-old"
      },
      {
        "word": 9,
        "do": "unlight",
        "target": "h-old"
      },
      {
        "word": 9,
        "do": "light",
        "target": "h-new"
      },
      {
        "word": 14,
        "do": "unlight",
        "target": "h-new"
      },
      {
        "word": 15,
        "do": "light",
        "target": "h-gone"
      }
    ]
  }
}
)json"},
      {"filetree.json", R"json({
  "scene_id": "sample-filetree",
  "plugin": "sample",
  "say": "The change touches three parts of the repository: a new handler in the server, the store it writes to, and one test beside them. The docs stay as they were.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "What the change touches",
    "summary": "The files of the change in the server, the store and the docs: two added, two modified and two unchanged.",
    "root": {
      "type": "filetree",
      "eyebrow": "Files in this change",
      "root": "uploads-service",
      "files": [
        {
          "id": "f-upload",
          "path": "server/upload.go",
          "status": "added",
          "change": "+92"
        },
        {
          "id": "f-routes",
          "path": "server/routes.go",
          "status": "modified",
          "change": "+3 -1"
        },
        {
          "id": "f-store",
          "path": "store/retry.go",
          "status": "modified",
          "change": "+14 -6",
          "note": "waits on the context"
        },
        {
          "id": "f-test",
          "path": "store/retry_test.go",
          "status": "added",
          "change": "+40"
        },
        {
          "id": "f-readme",
          "path": "docs/README.md",
          "muted": true
        },
        {
          "id": "f-api",
          "path": "docs/api.md",
          "muted": true
        }
      ]
    },
    "cues": [
      {
        "word": 9,
        "do": "light",
        "target": "f-upload"
      },
      {
        "word": 9,
        "do": "light",
        "target": "f-routes"
      },
      {
        "word": 14,
        "do": "unlight",
        "target": "f-upload"
      },
      {
        "word": 14,
        "do": "unlight",
        "target": "f-routes"
      },
      {
        "word": 14,
        "do": "light",
        "target": "f-store"
      },
      {
        "word": 20,
        "do": "light",
        "target": "f-test"
      },
      {
        "word": 23,
        "do": "unlight",
        "target": "f-store"
      },
      {
        "word": 23,
        "do": "unlight",
        "target": "f-test"
      }
    ]
  }
}
)json"},
      {"languages.json", R"json({
  "scene_id": "sample-languages",
  "plugin": "sample",
  "say": "The same small idea in four languages: Swift, Go, Python and TypeScript, each coloured as its own.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "One idea, four languages",
    "summary": "Short excerpts in Swift, Go, Python and TypeScript, each highlighted as its own language.",
    "root": {
      "type": "stack",
      "axis": "vertical",
      "spacing": 10,
      "children": [
        {
          "type": "code",
          "eyebrow": "Swift",
          "path": "Sources/App/Greeting.swift",
          "language": "swift",
          "first_line": 3,
          "source": "func greeting(for name: String?) -> String {\n    guard let name, !name.isEmpty else { return \"Hello!\" }\n    return \"Hello, \\(name)!\"\n}"
        },
        {
          "type": "code",
          "eyebrow": "Go",
          "path": "greet/greet.go",
          "language": "go",
          "first_line": 5,
          "source": "func Greeting(name string) string {\n\tif name == \"\" {\n\t\treturn \"Hello!\"\n\t}\n\treturn fmt.Sprintf(\"Hello, %s!\", name)\n}"
        },
        {
          "type": "code",
          "eyebrow": "Python",
          "path": "greet.py",
          "language": "python",
          "first_line": 1,
          "source": "def greeting(name: str | None = None) -> str:\n    if not name:\n        return \"Hello!\"\n    return f\"Hello, {name}!\""
        },
        {
          "type": "code",
          "eyebrow": "TypeScript",
          "path": "src/greet.ts",
          "language": "typescript",
          "first_line": 1,
          "source": "export function greeting(name?: string): string {\n  if (!name) return \"Hello!\";\n  return `Hello, ${name}!`;\n}"
        }
      ]
    }
  }
}
)json"},
      {"long-lines.json", R"json({
  "scene_id": "sample-long-lines",
  "plugin": "sample",
  "say": "Two messages here are long. The first names the port range, the second the timeout; everything else is folded away.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "Long lines in the config check",
    "summary": "The config check with its two long error lines lit and the rest of the file folded.",
    "root": {
      "type": "stack",
      "axis": "vertical",
      "spacing": 12,
      "children": [
        {
          "type": "tour",
          "layout": "rail",
          "stops": [
            {
              "id": "stop1",
              "label": "Entry",
              "title": "Where a request comes in"
            },
            {
              "id": "stop2",
              "label": "Parsing",
              "title": "Reading the request"
            },
            {
              "id": "stop3",
              "label": "Core",
              "title": "Core logic"
            },
            {
              "id": "stop4",
              "label": "Storage",
              "title": "Saving the result"
            },
            {
              "id": "stop5",
              "label": "Reply",
              "title": "Answering the caller"
            }
          ],
          "current": "stop3"
        },
        {
          "type": "code",
          "eyebrow": "config/validate.go",
          "path": "config/validate.go",
          "language": "go",
          "first_line": 1,
          "wrap": false,
          "source": "package config\n\nimport \"fmt\"\n\n// Validate reports every setting that is out of range.\nfunc Validate(c Config) error {\n\tif c.Port < 1 || c.Port > 65535 {\n\t\treturn fmt.Errorf(\"config: listen port %d is outside 1 to 65535; set listen_addr to host:port with a port in that range\", c.Port)\n\t}\n\tif c.Timeout <= 0 {\n\t\treturn fmt.Errorf(\"config: hook_timeout must be a positive duration such as 1.2s or 500ms, and %v is not one\", c.Timeout)\n\t}\n\treturn nil\n}",
          "folds": [
            {
              "id": "fold-head",
              "from": 1,
              "through": 5,
              "note": "package, imports and doc comment"
            },
            {
              "id": "fold-tail",
              "from": 12,
              "through": 14,
              "note": "the end of the function"
            }
          ],
          "highlights": [
            {
              "id": "h-port",
              "line": 8,
              "tokens": [
                "outside 1 to 65535"
              ]
            },
            {
              "id": "h-timeout",
              "line": 11,
              "tokens": [
                "positive duration"
              ]
            }
          ]
        }
      ]
    },
    "cues": [
      {
        "word": 6,
        "do": "light",
        "target": "h-port"
      },
      {
        "word": 11,
        "do": "unlight",
        "target": "h-port"
      },
      {
        "word": 11,
        "do": "light",
        "target": "h-timeout"
      },
      {
        "word": 14,
        "do": "unlight",
        "target": "h-timeout"
      }
    ]
  }
}
)json"},
      {"rollup.json", R"json({
  "scene_id": "sample-rollup",
  "plugin": "sample",
  "say": "Twelve things wait from six sessions. Gorsk needs a decision on the schema, and Tilde asks which branch to base on. Quorvane hit a snag with the simulator, and the checks failed on Brindle's pull request. The rest is progress.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 3,
    "title": "While you were away",
    "summary": "Twelve briefings waiting from six sessions: a decision, a question, a snag, a failed check run and eight progress notes.",
    "root": {
      "type": "rollup",
      "id": "rollup",
      "eyebrow": "Waiting",
      "groups": [
        {
          "id": "g-gorsk",
          "name": "Gorsk",
          "colour": "#E07A5F",
          "session_id": "7f3a1c2e-gorsk",
          "rows": [
            {
              "id": "r-1",
              "gist": "Wants a yes on splitting the users table",
              "session": "Gorsk",
              "time": "9:41 am",
              "kind": "decision",
              "briefing_id": "u1"
            },
            {
              "id": "r-2",
              "gist": "Wrote the migration and its rollback",
              "session": "Gorsk",
              "time": "9:12 am",
              "kind": "progress",
              "briefing_id": "u2"
            }
          ]
        },
        {
          "id": "g-tilde",
          "name": "Tilde",
          "colour": "#3D85C6",
          "session_id": "a81d0b44-tilde",
          "rows": [
            {
              "id": "r-3",
              "gist": "Asks whether to base on main or release",
              "session": "Tilde",
              "time": "10:02 am",
              "kind": "question",
              "briefing_id": "u3"
            },
            {
              "id": "r-4",
              "gist": "Renamed the settings screen",
              "session": "Tilde",
              "time": "9:30 am",
              "kind": "progress",
              "briefing_id": "u4"
            }
          ]
        },
        {
          "id": "g-quorvane",
          "name": "Quorvane",
          "colour": "#81B29A",
          "session_id": "c0ffee21-quorvane",
          "rows": [
            {
              "id": "r-5",
              "gist": "The simulator will not boot after the update",
              "session": "Quorvane",
              "time": "9:55 am",
              "kind": "snag",
              "briefing_id": "u5"
            }
          ]
        },
        {
          "id": "g-brindle",
          "name": "Brindle",
          "colour": "#F2CC8F",
          "session_id": "b71e5520-brindle",
          "rows": [
            {
              "id": "r-6",
              "gist": "Checks failed on pull request 412: two tests",
              "session": "Brindle",
              "time": "10:05 am",
              "kind": "snag",
              "briefing_id": "u6",
              "tag": "checks failed",
              "tone": "red"
            },
            {
              "id": "r-7",
              "gist": "Pushed the fix for the date parser",
              "session": "Brindle",
              "time": "9:48 am",
              "kind": "progress",
              "briefing_id": "u7"
            }
          ]
        },
        {
          "id": "g-mossel",
          "name": "Mossel",
          "colour": "#9B72CF",
          "session_id": "d42f9e10-mossel",
          "collapse": {
            "id": "c-mossel",
            "title": "3 progress notes",
            "rows": [
              "r-8",
              "r-9",
              "r-10"
            ]
          },
          "rows": [
            {
              "id": "r-8",
              "gist": "Indexed the docs folder",
              "session": "Mossel",
              "time": "8:50 am",
              "kind": "progress",
              "briefing_id": "u8"
            },
            {
              "id": "r-9",
              "gist": "Added search to the sidebar",
              "session": "Mossel",
              "time": "9:05 am",
              "kind": "progress",
              "briefing_id": "u9"
            },
            {
              "id": "r-10",
              "gist": "Wrote tests for the search box",
              "session": "Mossel",
              "time": "9:20 am",
              "kind": "progress",
              "briefing_id": "u10"
            }
          ]
        },
        {
          "id": "g-pell",
          "name": "Pellworth",
          "colour": "#6C8EAD",
          "session_id": "e93b7a02-pellworth",
          "rows": [
            {
              "id": "r-11",
              "gist": "Cleaned up the build warnings",
              "session": "Pellworth",
              "time": "8:31 am",
              "kind": "progress",
              "briefing_id": "u11",
              "state": "heard"
            },
            {
              "id": "r-12",
              "gist": "Updated the changelog",
              "session": "Pellworth",
              "time": "Tue 5:12 pm",
              "kind": "progress",
              "briefing_id": "u12",
              "muted": true
            }
          ]
        }
      ],
      "notes": [
        {
          "id": "n-1",
          "text": "Two sessions were muted; their notes wait at the end.",
          "enter": "cue"
        }
      ]
    },
    "cues": [
      {
        "word": 0,
        "do": "light",
        "target": "rollup"
      },
      {
        "word": 6,
        "do": "light",
        "target": "r-1"
      },
      {
        "word": 12,
        "do": "unlight",
        "target": "r-1"
      },
      {
        "word": 13,
        "do": "light",
        "target": "r-3"
      },
      {
        "word": 20,
        "do": "check",
        "target": "r-3"
      },
      {
        "word": 20,
        "do": "light",
        "target": "r-5"
      },
      {
        "word": 27,
        "do": "dim",
        "target": "r-5"
      },
      {
        "word": 28,
        "do": "light",
        "target": "r-6"
      },
      {
        "word": 35,
        "do": "unlight",
        "target": "r-6"
      },
      {
        "word": 36,
        "do": "clear",
        "target": "r-11"
      },
      {
        "word": 38,
        "do": "build",
        "target": "n-1"
      }
    ]
  }
}
)json"},
      {"sequence.json", R"json({
  "scene_id": "sample-sequence",
  "plugin": "sample",
  "say": "The result leaves the worker thread fine, and the queue hands it on. But when the screen has already closed, the callback runs on nobody, and the result is lost there.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "Where the result goes missing",
    "summary": "A result's trip from the worker thread through the queue to the screen, with the path where it is lost.",
    "root": {
      "type": "stack",
      "axis": "vertical",
      "spacing": 12,
      "children": [
        {
          "type": "tour",
          "layout": "rail",
          "stops": [
            {
              "id": "stop1",
              "label": "Entry",
              "title": "Where a request comes in"
            },
            {
              "id": "stop2",
              "label": "Parsing",
              "title": "Reading the request"
            },
            {
              "id": "stop3",
              "label": "Core",
              "title": "Core logic"
            },
            {
              "id": "stop4",
              "label": "Storage",
              "title": "Saving the result"
            },
            {
              "id": "stop5",
              "label": "Reply",
              "title": "Answering the caller"
            }
          ],
          "current": "stop3"
        },
        {
          "type": "sequence",
          "eyebrow": "Result delivery",
          "lanes": [
            "worker",
            "queue",
            "main thread",
            "screen"
          ],
          "messages": [
            {
              "id": "m1",
              "from": 0,
              "to": 1,
              "label": "push(result)"
            },
            {
              "id": "m2",
              "from": 1,
              "to": 2,
              "label": "deliver on main",
              "enter": "cue"
            },
            {
              "id": "m3",
              "from": 2,
              "to": 3,
              "label": "onResult(result)",
              "enter": "cue"
            },
            {
              "id": "m4",
              "from": 2,
              "to": 2,
              "label": "screen already closed",
              "note": "the callback holds a stale reference",
              "alt": true,
              "enter": "cue"
            }
          ]
        }
      ]
    },
    "cues": [
      {
        "word": 1,
        "do": "light",
        "target": "m1"
      },
      {
        "word": 9,
        "do": "unlight",
        "target": "m1"
      },
      {
        "word": 9,
        "do": "build",
        "target": "m2"
      },
      {
        "word": 10,
        "do": "light",
        "target": "m2"
      },
      {
        "word": 14,
        "do": "unlight",
        "target": "m2"
      },
      {
        "word": 15,
        "do": "build",
        "target": "m3"
      },
      {
        "word": 19,
        "do": "build",
        "target": "m4"
      },
      {
        "word": 19,
        "do": "light",
        "target": "m4"
      }
    ]
  }
}
)json"},
      {"tour-chapters.json", R"json({
  "scene_id": "sample-tour-chapters",
  "plugin": "sample",
  "say": "This pull request comes in three chapters: the storage layer first, then the API on top of it, and the screens last. We are in the API chapter now.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "Pull request 412 in chapters",
    "summary": "A tour of pull request 412 in three chapters, storage, API and screens, with the API chapter current.",
    "root": {
      "type": "tour",
      "layout": "map",
      "eyebrow": "Pull request 412",
      "title": "Offline drafts",
      "meta": "Merged · 14 files · +612 -208",
      "note": "Generated files and lock files are left out.",
      "numbers": "stops",
      "current": "ch-api",
      "stops": [
        {
          "id": "ch-store",
          "label": "Storage",
          "title": "Keeping drafts on the device",
          "detail": "The draft table and its migration",
          "change": "5 files  +240 -31",
          "first_stop": 1,
          "last_stop": 2
        },
        {
          "id": "ch-api",
          "label": "API",
          "title": "Syncing drafts",
          "detail": "The sync endpoint and its retries",
          "change": "4 files  +198 -72",
          "first_stop": 3,
          "last_stop": 5
        },
        {
          "id": "ch-ui",
          "label": "Screens",
          "title": "Showing drafts",
          "detail": "The drafts list and its badge",
          "change": "5 files  +174 -105",
          "first_stop": 6
        },
        {
          "id": "ch-gen",
          "label": "Generated",
          "title": "Generated client code",
          "skim": "SKIM"
        }
      ]
    },
    "cues": [
      {
        "word": 9,
        "do": "light",
        "target": "ch-store"
      },
      {
        "word": 14,
        "do": "unlight",
        "target": "ch-store"
      },
      {
        "word": 14,
        "do": "light",
        "target": "ch-api"
      },
      {
        "word": 20,
        "do": "light",
        "target": "ch-ui"
      },
      {
        "word": 23,
        "do": "unlight",
        "target": "ch-ui"
      }
    ]
  }
}
)json"},
      {"tour-map.json", R"json({
  "scene_id": "sample-tour-map",
  "plugin": "sample",
  "say": "Here is the plan: five stops, from where a request comes in to how the caller gets its answer. We start at the entry point.",
  "scene": {
    "format": "pellora.scene/0",
    "minor": 2,
    "title": "A tour of the upload service",
    "summary": "The opening map of a five-stop tour of the upload service, from the entry point to the reply.",
    "root": {
      "type": "tour",
      "layout": "map",
      "eyebrow": "Walkthrough",
      "title": "The upload service",
      "meta": "5 stops · about 4 minutes",
      "stops": [
        {
          "id": "t1",
          "label": "Entry",
          "title": "Where a request comes in",
          "detail": "server/routes.go",
          "enter": "cue"
        },
        {
          "id": "t2",
          "label": "Parsing",
          "title": "Reading the request",
          "detail": "server/upload.go",
          "enter": "cue"
        },
        {
          "id": "t3",
          "label": "Core",
          "title": "Core logic",
          "detail": "server/upload.go",
          "change": "+92",
          "enter": "cue"
        },
        {
          "id": "t4",
          "label": "Storage",
          "title": "Saving the result",
          "detail": "store/retry.go",
          "enter": "cue"
        },
        {
          "id": "t5",
          "label": "Reply",
          "title": "Answering the caller",
          "detail": "server/reply.go",
          "enter": "cue"
        }
      ]
    },
    "cues": [
      {
        "word": 4,
        "do": "build",
        "target": "t1"
      },
      {
        "word": 4,
        "do": "build",
        "target": "t2"
      },
      {
        "word": 4,
        "do": "build",
        "target": "t3"
      },
      {
        "word": 4,
        "do": "build",
        "target": "t4"
      },
      {
        "word": 4,
        "do": "build",
        "target": "t5"
      },
      {
        "word": 21,
        "do": "light",
        "target": "t1"
      }
    ]
  }
}
)json"},
  };
  // Returning a reference is sound because the list is static and outlives the call, so repeated
  // calls give the same object without building or copying the texts again. Callers may keep the
  // reference, or pointers to its elements, while the program runs, but not use them from code
  // that runs after static objects are destroyed. The const keeps one caller from changing what
  // the others see, and since nothing alters the list after it is built, its order and size stay
  // fixed.
  return files;
}

}  // namespace pellora::scene
