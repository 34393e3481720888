import datetime

import pellora

p = pellora.params()
repo = p.get("repo", "~/Code/pellora")
commits = pellora.call("git.log", repo=repo, limit=int(p.get("limit", 6)))

rows = []
for c in commits or []:
    day = datetime.datetime.fromisoformat(c["date"].replace("Z", "+00:00")).strftime("%b %d")
    rows.append({"subject": c["subject"][:90], "author": c["author"], "day": day})

project = repo.rstrip("/").split("/")[-1]
pellora.emit({
    "project": project,
    "count": len(rows),
    "commits": rows,
    "footer": "%d most recent commits" % len(rows),
})
