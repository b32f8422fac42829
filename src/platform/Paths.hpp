#pragma once
// Where the program keeps its files. Each folder can be moved by the environment, which is how
// tests and side-by-side headless runs keep away from a user's real files:
//   QUILLARY_SUPPORT_DIR  else $XDG_DATA_HOME/Quillary  else ~/.local/share/Quillary
//   QUILLARY_CONFIG_DIR   else $XDG_CONFIG_HOME/quillary else ~/.config/quillary
//   QUILLARY_DOWNLOADS_DIR else XDG_DOWNLOAD_DIR (user-dirs.dirs) else ~/Downloads
//   QUILLARY_DESKTOP_DIR  else XDG_DESKTOP_DIR (user-dirs.dirs) else ~/Desktop
// Folders are created on demand (owner-only for support and config), except by the *Path
// variants, which only compute where a folder is. Any thread.
#include <filesystem>
#include <string>

namespace Paths {

// The support folder: the one folder of the program's own files (logs, keys, profiles).
std::filesystem::path supportDir();
// Where the support folder is, without creating it (for code that must tell a missing folder
// from an empty one).
std::filesystem::path supportDirLocation();
// The user's private runtime folder (locks, sockets): $XDG_RUNTIME_DIR when it names a folder,
// else "runtime" in the support folder (created owner-only).
std::filesystem::path runtimeDir();
// The user's data folder ($XDG_DATA_HOME, else ~/.local/share), not created.
std::filesystem::path dataHomeDir();
// The settings folder: one JSON document per settings domain.
std::filesystem::path configDir();
// The user's Downloads folder (exports and downloaded updates).
std::filesystem::path downloadsDir();
// The user's Desktop folder, not created (it is only read from).
std::filesystem::path desktopDirPath();
// The user's home folder.
std::filesystem::path homeDir();
// The program's read-only resources (face assets, companion packages): the build tree's
// share/quillary when the running executable lies inside the build folder, else the installed
// <prefix>/share/quillary.
std::filesystem::path resourceDir();
// The source tree this program was configured from, for files found there during development;
// empty in a build configured for installation (an installed program never takes files from a
// build machine's path that anyone could create on another machine).
const std::filesystem::path& sourceRoot();
// A new empty folder under the system's temporary folder, named from prefix.
std::filesystem::path makeTempDir(const std::string& prefix);

// Writes data to path through a temporary file and a rename, so a reader sees the old or the
// new content, never a torn file. mode is the file's permission bits. Returns false (and
// leaves the old file) on any failure; error gets a sentence.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& data, unsigned mode,
                         std::string* error = nullptr);
// Flushes an open file's data to the disk (fsync): true when it is there. The fuzz build skips
// the flush and answers true, so the targets that save files run at memory speed; a process
// killed under a fuzzer loses nothing anyone keeps.
bool flushToDisk(int fd);
// Tests: while set, writeFileAtomically fails at its rename step (the temporary file is removed
// and the old file stays), as a full or failing disk would make it fail.
void failRenamesForTesting(bool fail);
// Reads a whole file. Returns false when it cannot be read.
bool readFile(const std::filesystem::path& path, std::string& out);

}  // namespace Paths
