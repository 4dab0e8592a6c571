/*
 * Converts syslog levels to and from their raw values and passes each message to a platform
 * system-log client that the object owns.
 */
#include "helper/syslog.h"

#include "platform/syslog/system_log.h"

std::optional<Syslog::Level> Syslog::levelFromRawValue(int32_t rawValue) {
  // When cast, a negative input wraps to a value past 7, so it is refused too.
  if (static_cast<uint32_t>(rawValue) >= 8) return std::nullopt;
  return static_cast<Level>(rawValue);
}

Syslog::Syslog(std::string identifier)
    : identifier_(std::move(identifier)),
      client_(std::make_unique<platform::SystemLog>(identifier_)) {}

Syslog::~Syslog() = default;

void Syslog::log(Level level, std::string_view message) { client_->log(rawValue(level), message); }
