#include "platform/syslog/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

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

namespace {

// Where to cut a message too large for one datagram: at a line end in the middle half if there is
// one (the line end goes with the cut), else at the character boundary nearest below the middle.
// Returns the end of the first piece and the start of the second.
std::pair<size_t, size_t> cutForPieces(std::string_view message) {
  const size_t middle = message.size() / 2;
  const size_t lineEnd = message.rfind('\n', middle);
  if (lineEnd != std::string_view::npos && lineEnd >= middle / 2 && lineEnd > 0)
    return {lineEnd, lineEnd + 1};
  size_t cut = middle;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  if (cut == 0) cut = middle;  // not UTF-8: any byte will do
  return {cut, cut};
}

}  // namespace

// One try, reconnecting once when the logger has gone away; 0 when the datagram went, else the
// errno of the failed send.
int SystemLog::sendLocked(const std::string& datagram) {
  const auto sent = [&] {
    if (socket_ >= 0 &&
        send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
      return 0;
    return errno != 0 ? errno : EIO;
  };
  const int error = sent();
  if (error == 0 || (socket_ >= 0 && error != ECONNREFUSED && error != ENOTCONN && error != ENOENT))
    return error;
  connectLocked();
  return sent();
}

int SystemLog::deliverLocked(const std::string& datagram) {
  if (dropped_ > 0) {
    const std::string report =
        frame(kFacilityDaemon, 4, identity_,
              std::to_string(dropped_) + " log messages dropped: the system logger was not reading");
    if (const int error = sendLocked(report)) return error;
    dropped_ = 0;
  }
  return sendLocked(datagram);
}

void SystemLog::logLocked(int severity, std::string_view message) {
  const int error = deliverLocked(frame(kFacilityDaemon, severity, identity_, message));
  if (error == 0) return;
  // A logger that does not read must never hold up the caller (OpenVPN's output reader).
  if (error != EMSGSIZE) {
    ++dropped_;
    return;
  }
  // More than one datagram carries: sent in pieces, each whole characters (and whole lines where
  // it can be). A single character that still does not fit cannot be sent at all.
  if (message.size() < 2) return;
  const auto [end, next] = cutForPieces(message);
  logLocked(severity, message.substr(0, end));
  logLocked(severity, message.substr(next));
}

void SystemLog::log(int severity, std::string_view message) {
  const auto nul = message.find('\0');
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  std::lock_guard lock(mutex_);
  logLocked(severity, message);
}

uint64_t SystemLog::droppedMessages() {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace platform
