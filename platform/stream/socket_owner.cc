/*
 * Decides whether a process holds one end of a TCP connection. It asks the kernel, over a
 * NETLINK_SOCK_DIAG socket, for the single socket with the given local and remote addresses and
 * ports. It then checks that the answer is that exact established connection and looks for the
 * socket's inode among the links in /proc/<pid>/fd. tcpPeerHeldByProcess swaps a connected
 * descriptor's own and peer addresses and calls tcpConnectionHeldByProcess, which runs lookUp,
 * connectionInode and processHoldsSocket in that order. Nothing is kept between calls; each lookup
 * opens and closes its own netlink socket.
 */
#include "platform/stream/socket_owner.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace platform {

namespace {

// One end of a connection as an IPv6 socket sees it (an IPv4 address mapped), with its port in
// network order: the form in which the question and the kernel's answer are compared.
struct Endpoint {
  // Always 16 bytes in IPv6 layout. An IPv4 address sits in the last four bytes after the 0xff,
  // 0xff prefix, so an IPv4 answer and an IPv4 question compare byte for byte.
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  // Member-wise equality over address and port, used by connectionInode to compare the kernel's
  // ends with the caller's.
  bool operator==(const Endpoint&) const = default;
};

Endpoint mappedV4(const void* address, uint16_t port) {
  Endpoint end;
  end.address[10] = 0xff;
  end.address[11] = 0xff;
  std::memcpy(&end.address[12], address, 4);
  end.port = port;
  return end;
}

// Any family other than AF_INET and AF_INET6 gives no endpoint, so Unix or unset addresses are
// refused by the callers.
std::optional<Endpoint> endpointOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    return mappedV4(&in.sin_addr, in.sin_port);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    Endpoint end;
    std::memcpy(end.address.data(), &in6.sin6_addr, 16);
    end.port = in6.sin6_port;
    return end;
  }
  return std::nullopt;
}

// The kernel's side: for AF_INET only the first of the four words holds the address. Every other
// family is read as a full 16-byte IPv6 address.
Endpoint endpointOf(uint8_t family, const __be32 words[4], __be16 port) {
  if (family == AF_INET) return mappedV4(words, port);
  Endpoint end;
  std::memcpy(end.address.data(), words, 16);
  end.port = port;
  return end;
}

// For IPv4 only the first word is written; the other three keep the zeros from request{}. Any
// family but AF_INET is read as sockaddr_in6, so the caller must have checked the family first, as
// lookUp does.
void fillWords(const sockaddr_storage& address, __be32 words[4]) {
  if (address.ss_family == AF_INET)
    std::memcpy(words, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  else
    std::memcpy(words, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
}

// The kernel's answer to an exact lookup of the TCP socket whose own end is `local` and far end
// `remote`; absent when there is no answer.
std::optional<inet_diag_msg> lookUp(const sockaddr_storage& local, const sockaddr_storage& remote) {
  // This check also makes the dereferences of endpointOf below valid, because it returns a value
  // for exactly these two families.
  if (local.ss_family != remote.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6))
    return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  // nlmsg_len covers the header and body together. NLM_F_REQUEST without NLM_F_DUMP asks for one
  // exact socket, not a listing.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<uint8_t>(local.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  const Endpoint localEnd = *endpointOf(local), remoteEnd = *endpointOf(remote);
  request.body.id.idiag_sport = localEnd.port;
  request.body.id.idiag_dport = remoteEnd.port;
  fillWords(local, request.body.id.idiag_src);
  fillWords(remote, request.body.id.idiag_dst);
  // With INET_DIAG_NOCOOKIE the kernel matches on addresses and ports alone, without a socket
  // cookie.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  // An nl_pid of zero addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Aligned for nlmsghdr so the buffer can be read through the header cast below.
  alignas(nlmsghdr) char answer[8192];
  ssize_t length = -1;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request))
    // The kernel answers a single lookup within the send, so the answer is there already.
    length = recv(fd, answer, sizeof answer, MSG_DONTWAIT);
  // Closed on every path. length stays -1 when the send failed or was short.
  close(fd);
  // One message: the socket found, or an error when there is none.
  const auto* message = reinterpret_cast<const nlmsghdr*>(answer);
  // Rejects the following: nothing received, a malformed header, any type other than
  // SOCK_DIAG_BY_FAMILY (such as the error message sent when no socket matches), and a payload too
  // short for inet_diag_msg.
  if (length <= 0 || !NLMSG_OK(message, length) || message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  inet_diag_msg found;
  std::memcpy(&found, NLMSG_DATA(message), sizeof found);
  return found;
}

// Each entry of /proc/<pid>/fd is a link, and a socket's link reads socket:[<inode>]. The function
// returns false when the folder cannot be opened, for example when the process has gone.
bool processHoldsSocket(pid_t pid, ino_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    // Skips the . and .. entries.
    if (entry->d_name[0] == '.') continue;
    char target[64];
    // readlinkat adds no NUL, so n bounds the string. A target cut at 63 bytes is longer than any
    // wanted string, so it cannot compare equal.
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string(target, static_cast<size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

// Accepts only an answer that is established, whose ends both equal the caller's ends after IPv4
// mapping, and whose inode is not 0. A listening socket's state fails the first of these tests.
std::optional<ino_t> SocketOwner::connectionInode(const inet_diag_msg& answer,
                                                  const sockaddr_storage& local,
                                                  const sockaddr_storage& remote) {
  const auto localEnd = endpointOf(local);
  const auto remoteEnd = endpointOf(remote);
  if (!localEnd || !remoteEnd || answer.idiag_state != TCP_ESTABLISHED ||
      endpointOf(answer.idiag_family, answer.id.idiag_src, answer.id.idiag_sport) != *localEnd ||
      endpointOf(answer.idiag_family, answer.id.idiag_dst, answer.id.idiag_dport) != *remoteEnd ||
      answer.idiag_inode == 0)
    return std::nullopt;
  return answer.idiag_inode;
}

bool SocketOwner::tcpConnectionHeldByProcess(const sockaddr_storage& local,
                                             const sockaddr_storage& remote, pid_t pid) {
  // Non-positive pids are refused before any kernel request is made.
  if (pid <= 0) return false;
  const auto answer = lookUp(local, remote);
  // Each step runs only when the one before it produced a value.
  const auto inode = answer ? connectionInode(*answer, local, remote) : std::nullopt;
  return inode && processHoldsSocket(pid, *inode);
}

// getsockname or getpeername fails on an unconnected socket, which yields false. A non-inet socket
// is refused later, inside lookUp.
bool SocketOwner::tcpPeerHeldByProcess(int fd, pid_t pid) {
  if (fd < 0 || pid <= 0) return false;
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return false;
  // The peer's socket sees our address as its far end.
  return tcpConnectionHeldByProcess(peer, local, pid);
}

}  // namespace platform
