#include "platform/stream/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {

namespace {

// The kernel prints each 32-bit word of an address as a native integer in hex.
std::string tableAddress(const sockaddr_storage& address) {
  char text[64];
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(text, sizeof text, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    uint32_t words[4];
    static_assert(sizeof words == sizeof in6.sin6_addr);
    std::memcpy(words, &in6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2],
                  words[3], ntohs(in6.sin6_port));
  }
  return text;
}

// An IPv4 address as an IPv6 listener that took the connection sees it.
sockaddr_storage mapped(const sockaddr_storage& address) {
  sockaddr_storage result{};
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(result);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = in.sin_port;
  in6.sin6_addr.s6_addr[10] = 0xff;
  in6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6.sin6_addr.s6_addr[12], &in.sin_addr, 4);
  return result;
}

// Inode of the table's entry whose local and remote addresses are these; 0 when none.
unsigned long inodeOf(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >>
          uid >> timeout >> inode))
      continue;
    if (localField == local && remoteField == remote && inode != 0) return inode;
  }
  return 0;
}

bool processHoldsSocket(pid_t pid, unsigned long inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n =
        readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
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

bool SocketOwner::tcpPeerHeldByProcess(int fd, pid_t pid) {
  if (fd < 0 || pid <= 0) return false;
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return false;
  if (local.ss_family != peer.ss_family ||
      (local.ss_family != AF_INET && local.ss_family != AF_INET6))
    return false;
  // The peer's socket is the entry that sees our address as its remote end.
  unsigned long inode = 0;
  if (local.ss_family == AF_INET) {
    inode = inodeOf("/proc/net/tcp", tableAddress(peer), tableAddress(local));
    if (inode == 0)
      inode = inodeOf("/proc/net/tcp6", tableAddress(mapped(peer)), tableAddress(mapped(local)));
  } else {
    inode = inodeOf("/proc/net/tcp6", tableAddress(peer), tableAddress(local));
  }
  return inode != 0 && processHoldsSocket(pid, inode);
}

}  // namespace platform
