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
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  // A logger that is not there yet is tried again at the next message.
  connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

// One try, reconnecting once when the logger has gone away; false when the message did not go.
bool SystemLog::sendLocked(const std::string& datagram) {
  if (socket_ >= 0 &&
      send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
    return true;
  if (socket_ >= 0 && errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT) return false;
  connectLocked();
  return socket_ >= 0 &&
         send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0;
}

bool SystemLog::deliverLocked(const std::string& datagram) {
  if (dropped_ > 0) {
    const std::string report =
        frame(kFacilityDaemon, 4, identity_,
              std::to_string(dropped_) + " log messages dropped: the system logger was not reading");
    if (!sendLocked(report)) return false;
    dropped_ = 0;
  }
  return sendLocked(datagram);
}

void SystemLog::log(int severity, std::string_view message) {
  const std::string datagram = frame(kFacilityDaemon, severity, identity_, message);
  std::lock_guard lock(mutex_);
  // A logger that does not read must never hold up the caller (OpenVPN's output reader).
  if (!deliverLocked(datagram)) ++dropped_;
}

uint64_t SystemLog::droppedMessages() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace platform
