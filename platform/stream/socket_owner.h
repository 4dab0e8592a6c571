#pragma once
// SocketOwner: which process holds a given end of a local TCP connection, found by one exact
// NETLINK_SOCK_DIAG lookup of the connection's addresses and ports (its cost does not grow with
// the sockets on the machine) and the process's descriptor table.
//
// Pure look-ups; thread-safe; never block; meaningful only for connections within this network
// namespace.

#include <linux/inet_diag.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace platform {

class SocketOwner {
 public:
  SocketOwner() = delete;

  // True when the socket at the other end of the connected TCP socket `fd` (the one the peer
  // accepted) is one of process `pid`'s open descriptors. False when it cannot be told: the peer
  // has not accepted yet, the process has gone, or the kernel cannot be asked.
  static bool tcpPeerHeldByProcess(int fd, pid_t pid);

  // True when an established TCP connection whose own end is `local` and whose far end is
  // `remote` (IPv4 or IPv6, the same family for both) exists, and its socket at `local` is one of
  // process `pid`'s open descriptors. A socket listening on `local` is not that connection.
  static bool tcpConnectionHeldByProcess(const sockaddr_storage& local,
                                         const sockaddr_storage& remote, pid_t pid);

  // The socket inode that the kernel's answer to a lookup of the connection with these ends
  // names, when the answer is exactly that connection, established; absent for any other answer.
  // (A lookup that matches no connection is answered with the socket listening on `local`.)
  static std::optional<ino_t> connectionInode(const inet_diag_msg& answer,
                                              const sockaddr_storage& local,
                                              const sockaddr_storage& remote);
};

}  // namespace platform
