#pragma once
// SystemLog: a client of the Linux system logger. Each message is one datagram on the Unix-domain
// datagram socket $SYSLOG_SOCKET (default /dev/log), framed in the short RFC 3164 form
//
//   "<" PRI ">" identity ": " message        PRI = facility * 8 + severity, in decimal
//
// with no timestamp or host name (the logger adds both) and no trailing line end. The facility is
// daemon (3); severity is 0 (most severe) to 7. The message is sent as it stands, never used as a
// format; only its bytes up to a NUL, if it holds one, are sent, as for any C-string log call.
//
// The socket is opened and connected at creation; a send that finds the logger gone (restarted)
// reconnects once and retries. A message longer than one datagram can carry (EMSGSIZE) is sent in
// pieces, cut at line ends where it can be and never inside a UTF-8 character. Sends never block:
// a message (or piece) that finds the logger's queue full is dropped and counted, and the count
// goes out as a message of its own (at Warning) before the next message that the logger takes.
// Failures are not reported otherwise. log() may be called from several threads at once: sends
// are serialised on the one socket.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

class SystemLog {
 public:
  static constexpr int kFacilityDaemon = 3;

  explicit SystemLog(std::string identity);
  SystemLog(std::string identity, std::string socketPath);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  void log(int severity, std::string_view message);

  // The datagram for one message (pure; severity is taken modulo 8).
  static std::string frame(int facility, int severity, std::string_view identity,
                           std::string_view message);

  // $SYSLOG_SOCKET when set and not empty, else /dev/log.
  static std::string defaultSocketPath();

  // Messages dropped since the last report of drops.
  uint64_t droppedMessages();

 private:
  void connectLocked();
  int sendLocked(const std::string& datagram);
  int deliverLocked(const std::string& datagram);
  void logLocked(int severity, std::string_view message);

  const std::string identity_;
  const std::string socketPath_;
  std::mutex mutex_;
  int socket_ = -1;
  uint64_t dropped_ = 0;
};

}  // namespace platform
