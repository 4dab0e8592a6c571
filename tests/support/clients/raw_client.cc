// The tests' raw peer: a client of the daemon that speaks the wire format itself, for what the
// client library would never do. The tests run it unsigned, signed, and signed by identities
// that must be refused:
//   raw_client stay <socket> [exit]           connects and stays until the other end closes
//                                             (or leaves at once with "exit"), saying nothing
//   raw_client hold                           waits (for a parent that uses its connection)
//   raw_client idle <socket>                  connects, prints "admitted" or "refused", and
//                                             stays until the other end closes, saying nothing
//   raw_client fork-exec <socket> <signed raw client> <payload>
//       a child connects and executes the signed copy (hold); this process then asks
//   raw_client queue-exec <socket> <signed raw client> <payload>
//       a child connects, asks at once and then executes the signed copy (watch 3)
//   raw_client watch <fd>                    reports what comes on an inherited connection
//   raw_client version <socket>              a well-behaved client; prints the admission time
//   raw_client connect <socket> <payload>    asks to run the payload, as a client may
//   raw_client exec-unsigned <socket> <unsigned raw client>
//       is served, then executes the unsigned copy (ask 3), which asks again
//   raw_client flood <socket> <count>        sends <count> requests of 120 KB, then asks
//   raw_client churn <socket> <seconds>      connects, holds and drops connections in a loop
//   raw_client send <socket> <file>          once admitted, sends the file as one message,
//                                            then a version request
//   raw_client pile <socket> <count>         once admitted, sends <count> connect requests
//       naming no program, waits until the daemon has read all but the last few, and prints
//       "unread <n>": how many it still leaves in the socket a moment later
//   raw_client connect-paths <socket> <openvpn> <config> <dns tool> [<dns server>...]
//                                            asks for a connect naming these three paths (and
//                                            these DNS servers; without any, no list)
//   raw_client exec-when-admitted <socket> <program> [<argument>...]
//       once admitted, prints "admitted" and executes the program, which inherits the connection
//   raw_client forge-pid <socket> <signed raw client> <payload>
//       in a user and pid namespace of its own, a process connects, forks a helper and executes
//       the signed copy (hold); the helper, once admitted, asks with credentials that name the
//       signed process as the sender (or prints "cannot forge" if the kernel will not let it)
//   raw_client forge-pid-inside <socket> <signed raw client> <payload>
//       the same, run as the first process of those namespaces
// "Asks" means: a connect request naming the payload as OpenVPN, then a version request. Each
// outcome is printed as one line: "refused" (no admission), "ended" (admitted, then the
// connection ended without an answer) or "served" (the version was answered).
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "interfaces/helper_interfaces.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/wire_message.h"

// Patched in a copied file by the code-signing tests to make a program that changed after signing.
extern "C" {
volatile const char kPatchMe[] = "QUILLON-CODESIGN-PATCH-ME";
}

namespace {

using platform::PlistValue;
using platform::xpc::WireMessage;
using I = HelperInterfaces;

int connectTo(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);  // inherited across exec on purpose
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool sendMessage(int fd, const WireMessage& message) {
  const std::string bytes = message.encode();
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void ask(int fd, const std::string& payload) {
  const PlistValue s(payload);
  sendMessage(fd, WireMessage::call(I::kConnect, {PlistValue("probe"), s, s, s, std::nullopt, s, s}));
  sendMessage(fd, WireMessage::call(I::kGetVersion, {}, 1));
}

// The next message, or nothing at the end of the connection.
std::optional<WireMessage> next(int fd) {
  std::string buffer(platform::xpc::kMaxMessageSize, '\0');
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return std::nullopt;
  return WireMessage::decode(std::string_view(buffer.data(), static_cast<size_t>(n)));
}

bool awaitAdmission(int fd) {
  const auto message = next(fd);
  return message && message->kind == WireMessage::Kind::Admission;
}

// After an admission (or with `admitted` false, before it): reads until the version answer or
// the end, and prints the outcome.
int report(int fd, bool admitted) {
  if (!admitted && !awaitAdmission(fd)) {
    std::puts("refused");
    return 0;
  }
  while (const auto message = next(fd)) {
    if (message->kind == WireMessage::Kind::Reply) {
      std::puts("served");
      return 0;
    }
  }
  std::puts("ended");
  return 0;
}

int forkExec(const char* socketPath, const char* signedCopy, const std::string& payload) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  int ready[2];
  if (fd < 0 || pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    execl(signedCopy, signedCopy, "hold", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  char byte;
  if (read(ready[0], &byte, 1) != 1) return 1;
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int result = 0;
  if (!awaitAdmission(fd)) {
    std::puts("refused");
  } else {
    ask(fd, payload);
    result = report(fd, true);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return result;
}

int queueExec(const char* socketPath, const char* signedCopy, const std::string& payload) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = connectTo(socketPath);
    ask(fd, payload);
    if (fd != 3 && (dup2(fd, 3) != 3 || close(fd) != 0)) _exit(1);
    execl(signedCopy, signedCopy, "watch", "3", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Sends the message with credentials naming `pid` as its sender.
bool sendAs(int fd, const WireMessage& message, pid_t pid) {
  const std::string bytes = message.encode();
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred credentials{pid, getuid(), getgid()};
  std::memcpy(CMSG_DATA(c), &credentials, sizeof credentials);
  return sendmsg(fd, &header, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether the kernel passes credentials naming `pid` from this process, tried on a pair of its own.
bool canForge(pid_t pid) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const int on = 1;
  setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  char buffer[256];
  iovec vector{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const bool sent = sendAs(pair[0], WireMessage::admission(), pid);
  const bool received = sent && recvmsg(pair[1], &header, MSG_DONTWAIT) > 0;
  close(pair[0]);
  close(pair[1]);
  const cmsghdr* c = received ? CMSG_FIRSTHDR(&header) : nullptr;
  if (c == nullptr || c->cmsg_type != SCM_CREDENTIALS) return false;
  ucred credentials;
  std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
  return credentials.pid == pid;
}

// In a go-between that ends with _exit: a process whose children go to another pid namespace
// cannot start threads, which a leak checker needs at exit.
// Runs as the first process of a user and pid namespace of its own (see forgePid).
[[noreturn]] void forgePidInNamespace(const char* socketPath, const char* signedCopy,
                                      const std::string& payload) {
  // The helper holds the write end until it has reported; the signed process drops it at exec.
  int reported[2];
  if (pipe2(reported, O_CLOEXEC) != 0) _exit(1);
  const pid_t first = fork();
  if (first == 0) {
    const int fd = connectTo(socketPath);
    const pid_t self = getpid();
    if (fork() == 0) {
      if (!canForge(self)) {
        std::puts("cannot forge");
      } else if (!awaitAdmission(fd)) {
        std::puts("refused");
      } else {
        const PlistValue s(payload);
        sendAs(fd, WireMessage::call(I::kConnect, {PlistValue("probe"), s, s, s, std::nullopt, s, s}), self);
        sendAs(fd, WireMessage::call(I::kGetVersion, {}, 1), self);
        report(fd, true);
      }
      std::fflush(stdout);
      _exit(0);
    }
    execl(signedCopy, signedCopy, "hold", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(reported[1]);
  if (first < 0) _exit(1);
  char byte;
  while (read(reported[0], &byte, 1) > 0) {
  }
  // Ends the namespace (this is its first process), and the signed process with it.
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  _exit(0);
}

// The namespaces are entered by util-linux's unshare, a program of one thread: a process with
// more (a sanitizer's own thread, even in a forked child) cannot enter a new user namespace.
int forgePid(const char* socketPath, const char* signedCopy, const std::string& payload) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    execl("/usr/bin/unshare", "unshare", "--user", "--map-root-user", "--pid", "--fork",
          "--kill-child", self, "forge-pid-inside", socketPath, signedCopy, payload.c_str(),
          static_cast<char*>(nullptr));
    std::perror("entering a user and pid namespace");
    _exit(1);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int execUnsigned(const char* socketPath, const char* unsignedCopy) {
  const int fd = connectTo(socketPath);
  if (!awaitAdmission(fd)) {
    std::puts("refused");
    return 0;
  }
  sendMessage(fd, WireMessage::call(I::kGetVersion, {}, 1));
  report(fd, true);
  std::fflush(stdout);
  if (fd != 3 && (dup2(fd, 3) != 3 || close(fd) != 0)) return 1;
  execl(unsignedCopy, unsignedCopy, "ask", "3", static_cast<char*>(nullptr));
  return 127;
}

int flood(const char* socketPath, long count) {
  const int fd = connectTo(socketPath);
  if (!awaitAdmission(fd)) {
    std::puts("refused");
    return 0;
  }
  const PlistValue big(std::string(60 * 1024, 'u'));
  const PlistValue none("/nonexistent/openvpn");
  const std::string bytes =
      WireMessage::call(I::kConnect, {PlistValue("flood"), none, none, none, std::nullopt, big, big}).encode();
  for (long i = 0; i < count; ++i)
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) break;
  sendMessage(fd, WireMessage::call(I::kGetVersion, {}, 1));
  return report(fd, true);
}

// Bytes this end has sent that the other end has not read yet.
long unreadBytes(int fd) {
  int bytes = 0;
  return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

int pile(const char* socketPath, long count) {
  const PlistValue none("/nonexistent/openvpn");
  const std::string bytes =
      WireMessage::call(I::kConnect, {PlistValue("pile"), none, none, none, std::nullopt, none, none}).encode();
  // What one unread message counts for, measured on a pair of our own.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0 ||
      send(pair[0], bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return 1;
  const long unit = unreadBytes(pair[0]);
  if (unit <= 0) return 1;
  const int fd = connectTo(socketPath);
  if (!awaitAdmission(fd)) {
    std::puts("refused");
    return 0;
  }
  for (long i = 0; i < count; ++i)
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return 1;
  // The daemon reads as many as it may hold in flight; a moment later, no more than that.
  const long inFlight = static_cast<long>(platform::xpc::Connection::kMaxRequestsInFlight);
  for (int i = 0; i < 6000 && unreadBytes(fd) > (count - inFlight) * unit; ++i) poll(nullptr, 0, 10);
  poll(nullptr, 0, 300);
  std::printf("unread %ld\n", (unreadBytes(fd) + unit / 2) / unit);
  return 0;
}

int churn(const char* socketPath, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::deque<int> held;
  for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
    // Paced, so that the machine's cores stay with the daemon and the test rather than with
    // fifty busy loops: with fifty of these, still thousands of connections a second, far more
    // than checks that hashed each huge file first could keep up with.
    poll(nullptr, 0, 10);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || i % 2 == 0) {
      close(fd);  // gone before anyone looks
      continue;
    }
    held.push_back(fd);  // stays, never reads
    if (held.size() > 8) {
      close(held.front());
      held.pop_front();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  alarm(180);  // a bound for a test gone wrong
  const std::string mode = argc > 1 ? argv[1] : "";
  if (kPatchMe[0] == '\0') return 2;
  if (mode == "stay" && (argc == 3 || argc == 4)) {
    const int fd = connectTo(argv[2]);
    if (argc == 4 && std::strcmp(argv[3], "exit") == 0) return 0;
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    return 0;
  }
  if (mode == "idle" && argc == 3) {
    const int fd = connectTo(argv[2]);
    // Stays as long as its test wants: the test bounds the wait for the admission.
    alarm(0);
    timeval forever{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
    std::puts(awaitAdmission(fd) ? "admitted" : "refused");
    std::fflush(stdout);
    while (next(fd)) {
    }
    return 0;
  }
  if (mode == "hold") {
    pause();
    return 0;
  }
  if (mode == "watch" && argc == 3) return report(std::atoi(argv[2]), false);
  if (mode == "ask" && argc == 3) {
    const int fd = std::atoi(argv[2]);
    sendMessage(fd, WireMessage::call(I::kGetVersion, {}, 1));
    return report(fd, true);
  }
  if (mode == "fork-exec" && argc == 5) return forkExec(argv[2], argv[3], argv[4]);
  if (mode == "queue-exec" && argc == 5) return queueExec(argv[2], argv[3], argv[4]);
  if (mode == "forge-pid" && argc == 5) return forgePid(argv[2], argv[3], argv[4]);
  if (mode == "forge-pid-inside" && argc == 5) forgePidInNamespace(argv[2], argv[3], argv[4]);
  if (mode == "exec-unsigned" && argc == 4) return execUnsigned(argv[2], argv[3]);
  if (mode == "flood" && argc == 4) return flood(argv[2], std::atol(argv[3]));
  if (mode == "churn" && argc == 4) return churn(argv[2], std::atof(argv[3]));
  if (mode == "pile" && argc == 4) return pile(argv[2], std::atol(argv[3]));
  if (mode == "send" && argc == 4) {
    std::ifstream file(argv[3], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const int fd = connectTo(argv[2]);
    if (!awaitAdmission(fd)) {
      std::puts("refused");
      return 0;
    }
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    sendMessage(fd, WireMessage::call(I::kGetVersion, {}, 1));
    return report(fd, true);
  }
  if (mode == "version" && argc == 3) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectTo(argv[2]);
    if (!awaitAdmission(fd)) {
      std::puts("refused");
      return 0;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("admitted %lld\n", static_cast<long long>(ms.count()));
    sendMessage(fd, WireMessage::call(I::kGetVersion, {}, 1));
    return report(fd, true);
  }
  if (mode == "connect" && argc == 4) {
    const int fd = connectTo(argv[2]);
    if (!awaitAdmission(fd)) {
      std::puts("refused");
      return 0;
    }
    ask(fd, argv[3]);
    return report(fd, true);
  }
  if (mode == "connect-paths" && argc >= 6) {
    const int fd = connectTo(argv[2]);
    if (!awaitAdmission(fd)) {
      std::puts("refused");
      return 0;
    }
    const PlistValue openvpn(argv[3]), config(argv[4]), tool(argv[5]), text("paths");
    std::optional<PlistValue> dns;
    if (argc > 6) dns = PlistValue::stringArray(std::vector<std::string>(argv + 6, argv + argc));
    sendMessage(fd, WireMessage::call(I::kConnect, {text, openvpn, config, tool, dns, text, text}));
    sendMessage(fd, WireMessage::call(I::kGetVersion, {}, 1));
    return report(fd, true);
  }
  if (mode == "exec-when-admitted" && argc >= 4) {
    const int fd = connectTo(argv[2]);
    if (!awaitAdmission(fd)) {
      std::puts("refused");
      return 0;
    }
    std::puts("admitted");
    std::fflush(stdout);
    alarm(0);
    execv(argv[3], argv + 3);
    return 127;
  }
  std::fprintf(stderr, "raw_client: bad arguments\n");
  return 2;
}
