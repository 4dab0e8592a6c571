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
// The check looks at the file system as it is: a trusted path stays trusted because only trusted
// owners can change it. All functions are thread-safe and never block on the entry (no open of a
// FIFO, no read of a file's content).

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace platform {

enum class TrustedKind { RegularFile, Folder };

// Why `path` cannot be trusted ("<path component>: <reason>"), or nullopt when it can. The path
// must be absolute; the entry must exist and be of `kind`.
std::optional<std::string> whyPathUntrusted(std::string_view path,
                                            TrustedKind kind = TrustedKind::RegularFile);

// Why the already opened entry described by `st` cannot be trusted, or nullopt when it can: of
// `kind`, owned by a trusted owner, writable by no one else. For checking a descriptor after an
// open (fstat) in a folder that whyPathUntrusted accepted.
std::optional<std::string> whyEntryUntrusted(const struct stat& st,
                                             TrustedKind kind = TrustedKind::RegularFile);

}  // namespace platform
