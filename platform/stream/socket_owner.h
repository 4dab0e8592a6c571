#pragma once
// SocketOwner: which process holds the far end of a local TCP connection, read from the kernel's
// socket tables (/proc/net/tcp, /proc/net/tcp6) and the process's descriptor table.
//
// Pure look-ups; thread-safe; meaningful only for connections within this network namespace.

#include <sys/types.h>

namespace platform {

class SocketOwner {
 public:
  SocketOwner() = delete;

  // True when the socket at the other end of the connected TCP socket `fd` (the one the peer
  // accepted) is one of process `pid`'s open descriptors. False when it cannot be told: the peer
  // has not accepted yet, the process has gone, or the tables cannot be read.
  static bool tcpPeerHeldByProcess(int fd, pid_t pid);
};

}  // namespace platform
