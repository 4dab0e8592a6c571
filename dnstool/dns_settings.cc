/*
 * Reads and writes the known keys of a DnsSettings dictionary: each writer turns its optional
 * argument into a plist value or nothing, and store sets or erases the key accordingly, so an
 * absent argument clears a stale value while other keys stay as they were.
 */
#include "dnstool/dns_settings.h"

namespace {

void store(platform::PlistValue::Dictionary& config, const char* key,
           std::optional<platform::PlistValue> value) {
  if (value) {
    config[key] = std::move(*value);
  } else {
    config.erase(key);
  }
}

// An empty list stays present: it is stored as an empty array, not erased.
std::optional<platform::PlistValue> stringArray(
    const std::optional<std::vector<std::string>>& strings) {
  if (!strings) return std::nullopt;
  return platform::PlistValue::stringArray(*strings);
}

}  // namespace

void DnsSettings::setServerAddresses(const std::optional<std::vector<std::string>>& addresses) {
  store(config, "ServerAddresses", stringArray(addresses));
}

void DnsSettings::setDomainName(const std::optional<std::string>& domainName) {
  store(config, "DomainName",
        domainName ? std::optional<platform::PlistValue>(*domainName) : std::nullopt);
}

void DnsSettings::setSearchDomains(const std::optional<std::vector<std::string>>& domains) {
  store(config, "SearchDomains", stringArray(domains));
}

void DnsSettings::setMetaData(const std::optional<platform::PlistValue::Dictionary>& metaData) {
  store(config, "MetaData",
        metaData ? std::optional<platform::PlistValue>(*metaData) : std::nullopt);
}

std::optional<platform::PlistValue::Dictionary> DnsSettings::metaData() const {
  auto it = config.find("MetaData");
  // Returns a copy, so editing the result leaves config unchanged.
  if (it == config.end() || it->second.asDictionary() == nullptr) return std::nullopt;
  return *it->second.asDictionary();
}
