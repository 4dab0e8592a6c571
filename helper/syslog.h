#pragma once
// Syslog: the daemon's one system-log client. Opened at creation with the identifier as identity
// and facility name, closed when released. log() may be called from several threads at once.
// The message is sent as text, never used as a format.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class SystemLog;
}

class Syslog {
 public:
  enum class Level : int32_t {
    Emergency = 0,
    Alert = 1,
    Critical = 2,
    Error = 3,
    Warning = 4,
    Notice = 5,
    Info = 6,
    Debug = 7,
  };
  // The level whose raw value this is; absent for anything outside 0 to 7.
  static std::optional<Level> levelFromRawValue(int32_t rawValue);
  static int32_t rawValue(Level level) { return static_cast<int32_t>(level); }

  explicit Syslog(std::string identifier);
  ~Syslog();
  Syslog(const Syslog&) = delete;
  Syslog& operator=(const Syslog&) = delete;

  void log(Level level, std::string_view message);
  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
  std::unique_ptr<platform::SystemLog> client_;
};
