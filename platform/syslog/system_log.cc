#include "platform/syslog/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

SystemLog::SystemLog(std::string identity) : SystemLog(std::move(identity), defaultSocketPath()) {}

SystemLog::SystemLog(std::string identity, std::string socketPath)
    : identity_(std::move(identity)), socketPath_(std::move(socketPath)) {
  std::lock_guard lock(mutex_);
  connectLocked();
}

SystemLog::~SystemLog() {
  if (socket_ >= 0) close(socket_);
}

std::string SystemLog::defaultSocketPath() {
  const char* path = std::getenv("SYSLOG_SOCKET");
  return path != nullptr && *path != '\0' ? path : "/dev/log";
}

std::string SystemLog::frame(int facility, int severity, std::string_view identity,
                             std::string_view message) {
  const auto nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  std::string datagram = "<" + std::to_string(facility * 8 + (severity & 7)) + ">";
  datagram.append(identity);
  datagram.append(": ");
  datagram.append(message);
  return datagram;
}

void SystemLog::connectLocked() {
  if (socket_ >= 0) close(socket_);
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  // A logger that is not there yet is tried again at the next message.
  connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

void SystemLog::log(int severity, std::string_view message) {
  const std::string datagram = frame(kFacilityDaemon, severity, identity_, message);
  std::lock_guard lock(mutex_);
  if (socket_ >= 0 && send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return;
  if (socket_ >= 0 && errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT) return;
  connectLocked();
  if (socket_ >= 0) send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

}  // namespace platform
