/*
 * Gives a service process one listening SOCK_SEQPACKET Unix socket and runs an accept loop on it.
 * The socket is either the first descriptor passed by systemd socket activation or one bound at a
 * path. The factories check or build that socket and pass its descriptor to the private
 * constructor, which also creates an eventfd used only to wake the loop. resume() starts one
 * thread in run(), which polls the socket and the eventfd together and hands each accepted
 * descriptor, as a Connection, to whichever delegate is still alive. invalidate() sets
 * invalidated_ under mutex_, signals the eventfd and joins the thread, and only then closes the
 * socket.
 */
#include "platform/xpc/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/xpc/connection.h"

namespace platform::xpc {
namespace {

constexpr int kFirstActivatedSocket = 3;

// Reads an environment variable as one whole decimal number. Unset, empty, trailing characters
// such as "12x", or a value out of range all give no value.
std::optional<long> environmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  long value = 0;
  const char* end = text + std::strlen(text);
  const auto [rest, error] = std::from_chars(text, end, value);
  if (error != std::errc() || rest != end || text == end) return std::nullopt;
  return value;
}

int socketOption(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof(value);
  return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

// The socket passed by systemd socket activation, if it was passed to this process.
std::optional<int> activatedSocket() {
  const auto pid = environmentNumber("LISTEN_PID");
  const auto count = environmentNumber("LISTEN_FDS");
  // LISTEN_PID must name this process, so activation variables meant for another process are
  // ignored.
  if (!pid || *pid != getpid() || !count || *count < 1) return std::nullopt;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  const int fd = kFirstActivatedSocket;
  if (socketOption(fd, SO_DOMAIN) != AF_UNIX || socketOption(fd, SO_TYPE) != SOCK_SEQPACKET ||
      socketOption(fd, SO_ACCEPTCONN) != 1) {
    // A passed descriptor that cannot be used comes back as -1 rather than nullopt, so
    // forService() fails instead of binding a path.
    return -1;
  }
  // Sets close-on-exec so the listening socket does not leak into programs this process executes.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Fails for an empty path or one that does not fit sun_path with its terminating zero. On Linux,
// where sun_path holds 108 bytes, the longest accepted path has 107 characters.
bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A socket file that nobody accepts on any more.
bool isStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // Only ECONNREFUSED, meaning nobody listens on the file, counts as stale. Any other connect
  // error, or a successful connect, leaves the file in place.
  const bool refused =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
      errno == ECONNREFUSED;
  close(probe);
  return refused;
}

}  // namespace

std::string Listener::servicePath(const std::string& serviceName) {
  const char* dir = std::getenv("XPC_SERVICE_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/run") + "/" + serviceName;
}

std::unique_ptr<Listener> Listener::forService(const std::string& serviceName) {
  if (const auto fd = activatedSocket()) {
    if (*fd < 0) return nullptr;
    // The empty path marks a socket this listener did not bind, so invalidate() unlinks nothing
    // for it.
    return std::unique_ptr<Listener>(new Listener(*fd, ""));
  }
  return onPath(servicePath(serviceName));
}

std::unique_ptr<Listener> Listener::onPath(const std::string& socketPath) {
  // The socket is made ready under a temporary name and renamed into place, so that a client that
  // sees the path never meets a socket that is bound but not yet listening.
  sockaddr_un address;
  sockaddr_un temporaryAddress;
  const std::string temporaryPath = socketPath + ".new";
  if (!fillAddress(socketPath, address) || !fillAddress(temporaryPath, temporaryAddress))
    return nullptr;
  struct stat status {};
  // An existing path is taken over only when isStaleSocket() reports a dead socket. The rename
  // below then replaces that file.
  if (lstat(socketPath.c_str(), &status) == 0 && !isStaleSocket(socketPath, address)) return nullptr;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  unlink(temporaryPath.c_str());
  const bool bound =
      bind(fd, reinterpret_cast<const sockaddr*>(&temporaryAddress), sizeof(temporaryAddress)) == 0;
  // Permissions are set and listen() is called before rename(), which puts the ready socket at the
  // public path in one atomic step.
  if (!bound || chmod(temporaryPath.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0 ||
      rename(temporaryPath.c_str(), socketPath.c_str()) != 0) {
    if (bound) unlink(temporaryPath.c_str());
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Listener>(new Listener(fd, socketPath));
}

Listener::Listener(int listeningSocket, std::string path)
    : socket_(listeningSocket), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)) {
  // Made non-blocking so that an accept4() after poll() returns an error instead of blocking when
  // the pending connection has gone away in the meantime.
  fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);
}

Listener::~Listener() {
  invalidate();
  close(wakeFd_);
}

void Listener::setDelegate(std::weak_ptr<ListenerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void Listener::resume() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || invalidated_) return;
  thread_ = std::thread([this] { run(); });
}

void Listener::invalidate() {
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof(one));
  }
  // Joined outside mutex_, because run() takes the same lock on every pass and would otherwise
  // wait forever.
  if (thread_.joinable()) thread_.join();
  // Closed only after the thread has ended, so run() never polls or accepts on a closed or reused
  // descriptor.
  close(socket_);
  if (!path_.empty()) unlink(path_.c_str());
}

void Listener::run() {
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    std::shared_ptr<ListenerDelegate> delegate;
    {
      std::lock_guard lock(mutex_);
      if (invalidated_) return;
      // The weak delegate is locked again on each pass. A delegate set later is picked up, and one
      // already destroyed leaves the connection with no taker.
      delegate = delegate_.lock();
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or memory: wait a moment (or for invalidation) instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wait{wakeFd_, POLLIN, 0};
        // Waits at most 100 ms, and returns early if invalidate() writes the eventfd.
        poll(&wait, 1, 100);
      }
      continue;
    }
    auto connection = Connection::adopt(fd);
    // A refused connection, or one no delegate takes, closes as it is released here.
    if (delegate) delegate->shouldAcceptNewConnection(connection);
  }
}

}  // namespace platform::xpc
