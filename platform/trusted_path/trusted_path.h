#pragma once
// Trusted paths: whether a file that a privileged process is about to run, read or write could be
// changed or replaced by a user other than root and the process's own user ("trusted owners").
//
// A path is trusted when every folder from "/" down to the entry is owned by a trusted owner and is
// writable by no one else, and the entry itself is owned by a trusted owner and writable by no one
// else. A folder writable by others is accepted only when it is sticky (as /tmp is): there others
// may add entries but cannot rename or remove one they do not own, and the entries we pass through
// are all trusted-owned. Symbolic links along the way are followed, each of them itself
// trusted-owned and in a trusted folder (so nobody else can re-point it), at most 40 of them.
//
// The path is judged by what the kernel reaches, not by link texts: it is opened (O_PATH) crossing
// no "magic" link of /proc (/proc/<pid>/fd/N, /dev/fd/N, .../exe, .../root, .../cwd, map_files),
// which lead to an open file or another process's view whatever their text says; such a path is
// refused. The folder chain is then walked, and the entry it ends at must be the opened one.
// Entries on /proc are refused too: their owner says nothing about who chose their content
// (a process's command line, its environment).
//
// The check looks at the file system as it is: a trusted path stays trusted because only trusted
// owners can change it. It cannot see what a trusted file itself names (a configuration's own
// paths), nor mounts made by root. All functions are thread-safe and never block on the entry (no
// open of a FIFO for reading, no read of a file's content). Reasons never quote what a link points
// to: they say which kind of component is at fault and why.

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace platform {

enum class TrustedKind { RegularFile, Folder };

// Root or the process's own (effective) user.
bool isTrustedOwner(uid_t uid);

// Why `path` cannot be trusted, or nullopt when it can. The path must be absolute; the entry must
// exist and be of `kind`.
std::optional<std::string> whyPathUntrusted(std::string_view path,
                                            TrustedKind kind = TrustedKind::RegularFile);

// Why the already opened entry described by `st` cannot be trusted, or nullopt when it can: of
// `kind`, owned by a trusted owner, writable by no one else. For checking a descriptor after an
// open (fstat) in a folder that whyPathUntrusted accepted.
std::optional<std::string> whyEntryUntrusted(const struct stat& st,
                                             TrustedKind kind = TrustedKind::RegularFile);

}  // namespace platform
