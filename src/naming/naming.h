// Project names of working directories: the base name of the repository
// root (a linked git worktree counts as its main repository), pinned by a
// `.pellora` file, or recorded by a hub for the folders of each satellite.
// Thread-safe: the remote-project table has its own lock; the rest keeps no
// state and reads the file system afresh on every call.
#pragma once

#include <string>
#include <string_view>

namespace pellora::naming {

// Records that `path` on satellite `host` belongs to project `name`,
// replacing any earlier name for that host. Nothing happens when any is
// empty. A host's names are its own: they never name another host's
// folders, nor this machine's.
void SetRemoteProject(std::string_view host, std::string_view path, std::string_view name);

// The project name of working directory `cwd` on this machine; never empty
// ("unknown" when nothing better is left).
std::string Project(std::string_view cwd);

// The project name of `cwd` on `host`: Project for this machine (empty
// host); for a satellite, the name it gave that folder, else the folder's
// last element, since this machine's files say nothing of the satellite's.
std::string ProjectOn(std::string_view host, std::string_view cwd);

// The name pinned by the regular file `.pellora` in `dir`: its first line
// that is not blank, trimmed and cut to 64 bytes. Empty when there is no
// such file or line.
std::string ReadPelloraOverride(std::string_view dir);

// The repository root that holds `dir`, with a linked worktree resolved to
// its main repository; empty for a relative path, outside any repository,
// and at or above the home directory (which is never a root).
std::string RepoRoot(std::string_view dir);

}  // namespace pellora::naming
