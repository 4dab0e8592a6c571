#include "platform/stream/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace {

using platform::SocketOwner;

sockaddr_storage addressOf(const char* host, uint16_t port) {
  sockaddr_storage address{};
  if (auto& in = reinterpret_cast<sockaddr_in&>(address); inet_pton(AF_INET, host, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    EXPECT_EQ(inet_pton(AF_INET6, host, &in6.sin6_addr), 1) << host;
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
  }
  return address;
}

socklen_t lengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

sockaddr_storage localOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

sockaddr_storage remoteOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

uint16_t portOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// A socket of the test's own, closed at the end.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A socket bound to `host` on a free port; listening when asked.
Fd bound(const char* host, bool listening, bool v6Only = true) {
  const sockaddr_storage address = addressOf(host, 0);
  Fd s(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (address.ss_family == AF_INET6) {
    const int only = v6Only ? 1 : 0;
    setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  EXPECT_EQ(bind(s.fd, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)), 0) << host;
  if (listening) {
    EXPECT_EQ(listen(s.fd, 4), 0);
  }
  return s;
}

// A connection from `host`'s family to the listener's port on `host`.
Fd connectTo(const Fd& listener, const char* host) {
  const sockaddr_storage address = addressOf(host, portOf(localOf(listener.fd)));
  Fd s(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect(s.fd, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)), 0) << host;
  return s;
}

Fd acceptFrom(const Fd& listener) {
  Fd s(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(s.fd, 0);
  return s;
}

// The peer that accepted the connection is found whichever family carries it, and only for the
// process that holds it.
TEST(SocketOwnerTest, PeerThatAcceptedIsHeldByItsProcessOnly) {
  static const struct {
    const char* listenOn;
    bool v6Only;
    const char* connectTo;
  } kCases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"::1", true, "::1"},
      {"::", false, "127.0.0.1"},  // an IPv6 listener that takes IPv4 connections too
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.listenOn) + " <- " + c.connectTo);
    const Fd listener = bound(c.listenOn, /*listening=*/true, c.v6Only);
    const Fd client = connectTo(listener, c.connectTo);
    const Fd accepted = acceptFrom(listener);
    EXPECT_TRUE(SocketOwner::tcpPeerHeldByProcess(client.fd, getpid()));
    EXPECT_FALSE(SocketOwner::tcpPeerHeldByProcess(client.fd, 1));
    // The accepting end, asked for by its own ends (IPv4 ones mapped when it is an IPv6 socket).
    EXPECT_TRUE(SocketOwner::tcpConnectionHeldByProcess(localOf(accepted.fd), remoteOf(accepted.fd),
                                                        getpid()));
  }
}

// Until the peer accepts, its socket belongs to no process; once it is closed, to none either.
TEST(SocketOwnerTest, PeerNotYetAcceptedOrClosedIsNotHeld) {
  const Fd listener = bound("127.0.0.1", /*listening=*/true);
  const Fd client = connectTo(listener, "127.0.0.1");
  EXPECT_FALSE(SocketOwner::tcpPeerHeldByProcess(client.fd, getpid()));
  { const Fd accepted = acceptFrom(listener); }
  EXPECT_FALSE(SocketOwner::tcpPeerHeldByProcess(client.fd, getpid()));
}

// When no connection has these ends, the kernel's lookup answers with the socket listening on the
// port; that socket, though held by this process, is not the connection asked for.
TEST(SocketOwnerTest, ListenerOnThePortIsNotTakenForAConnection) {
  static const struct {
    const char* listenOn;
    const char* asked;
  } kCases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::1", "::1"}, {"::", "::1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.listenOn) + " asked as " + c.asked);
    const Fd listener = bound(c.listenOn, /*listening=*/true);
    // A far end that no connection uses yet: bound, not connected.
    const Fd client = bound(c.asked, /*listening=*/false);
    const sockaddr_storage local = addressOf(c.asked, portOf(localOf(listener.fd)));
    const sockaddr_storage remote = localOf(client.fd);
    EXPECT_FALSE(SocketOwner::tcpConnectionHeldByProcess(local, remote, getpid()));

    // Once that far end connects, the connection is found.
    ASSERT_EQ(connect(client.fd, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)), 0);
    const Fd accepted = acceptFrom(listener);
    EXPECT_TRUE(SocketOwner::tcpConnectionHeldByProcess(local, remote, getpid()));
  }
}

// The kernel's answer is taken only when it is exactly the connection asked for, established.
TEST(SocketOwnerTest, AnswerIsTakenOnlyWhenItIsTheEstablishedConnection) {
  const sockaddr_storage local = addressOf("127.0.0.1", 54321);
  const sockaddr_storage remote = addressOf("127.0.0.2", 40000);
  // An IPv4 address as an IPv6 socket reports it.
  auto mapped = [](const char* v4) {
    in_addr address{};
    inet_pton(AF_INET, v4, &address);
    return std::array<uint32_t, 4>{0, 0, htonl(0xffff), address.s_addr};
  };
  struct Answer {
    uint8_t family = AF_INET;
    uint8_t state = TCP_ESTABLISHED;
    std::array<uint32_t, 4> src{}, dst{};
    uint16_t sport = 54321, dport = 40000;
    uint32_t inode = 77;
  };
  auto v4 = [](const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return std::array<uint32_t, 4>{address.s_addr, 0, 0, 0};
  };
  const struct {
    const char* what;
    Answer answer;
    bool taken;
  } kCases[] = {
      {"the connection", {AF_INET, TCP_ESTABLISHED, v4("127.0.0.1"), v4("127.0.0.2")}, true},
      {"the connection on an IPv6 socket",
       {AF_INET6, TCP_ESTABLISHED, mapped("127.0.0.1"), mapped("127.0.0.2")}, true},
      {"the listener on the port",
       {AF_INET, TCP_LISTEN, v4("127.0.0.1"), v4("0.0.0.0"), 54321, 0}, false},
      {"not established", {AF_INET, TCP_CLOSE_WAIT, v4("127.0.0.1"), v4("127.0.0.2")}, false},
      {"another own address", {AF_INET, TCP_ESTABLISHED, v4("127.0.0.3"), v4("127.0.0.2")}, false},
      {"another far address", {AF_INET, TCP_ESTABLISHED, v4("127.0.0.1"), v4("127.0.0.3")}, false},
      {"another own port",
       {AF_INET, TCP_ESTABLISHED, v4("127.0.0.1"), v4("127.0.0.2"), 54322, 40000}, false},
      {"another far port",
       {AF_INET, TCP_ESTABLISHED, v4("127.0.0.1"), v4("127.0.0.2"), 54321, 40001}, false},
      {"ends swapped",
       {AF_INET, TCP_ESTABLISHED, v4("127.0.0.2"), v4("127.0.0.1"), 40000, 54321}, false},
      {"an IPv6 address", {AF_INET6, TCP_ESTABLISHED, {0, 0, 0, htonl(1)}, mapped("127.0.0.2")},
       false},
      {"no socket yet (not accepted)",
       {AF_INET, TCP_ESTABLISHED, v4("127.0.0.1"), v4("127.0.0.2"), 54321, 40000, 0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    inet_diag_msg answer{};
    answer.idiag_family = c.answer.family;
    answer.idiag_state = c.answer.state;
    std::memcpy(answer.id.idiag_src, c.answer.src.data(), 16);
    std::memcpy(answer.id.idiag_dst, c.answer.dst.data(), 16);
    answer.id.idiag_sport = htons(c.answer.sport);
    answer.id.idiag_dport = htons(c.answer.dport);
    answer.idiag_inode = c.answer.inode;
    const auto inode = SocketOwner::connectionInode(answer, local, remote);
    EXPECT_EQ(inode, c.taken ? std::optional<ino_t>(77) : std::nullopt);
  }
}

// Only a connection that both ends still hold open counts: once this end has shut down its side,
// the peer's socket is on its way out and is no longer taken.
TEST(SocketOwnerTest, PeerOfAConnectionBeingClosedIsNotHeld) {
  const Fd listener = bound("127.0.0.1", /*listening=*/true);
  const Fd client = connectTo(listener, "127.0.0.1");
  const Fd accepted = acceptFrom(listener);
  ASSERT_TRUE(SocketOwner::tcpPeerHeldByProcess(client.fd, getpid()));
  ASSERT_EQ(shutdown(client.fd, SHUT_WR), 0);
  char byte;
  ASSERT_EQ(read(accepted.fd, &byte, 1), 0);  // the peer has seen the end: it is closing
  EXPECT_FALSE(SocketOwner::tcpPeerHeldByProcess(client.fd, getpid()));
}

TEST(SocketOwnerTest, WithoutAConnectedTcpSocketNothingIsHeld) {
  EXPECT_FALSE(SocketOwner::tcpPeerHeldByProcess(-1, getpid()));
  const Fd unconnected = bound("127.0.0.1", /*listening=*/false);
  EXPECT_FALSE(SocketOwner::tcpPeerHeldByProcess(unconnected.fd, getpid()));
  const Fd listener = bound("127.0.0.1", /*listening=*/true);
  const Fd client = connectTo(listener, "127.0.0.1");
  const Fd accepted = acceptFrom(listener);
  EXPECT_FALSE(SocketOwner::tcpPeerHeldByProcess(client.fd, 0));
  // Ends of different families are no connection.
  EXPECT_FALSE(SocketOwner::tcpConnectionHeldByProcess(localOf(accepted.fd), addressOf("::1", 1),
                                                       getpid()));
}

}  // namespace
