#pragma once
// DnsSettings: one DNS dictionary of the dynamic store, held as a private copy. Keys other than
// the four below are kept as they are, so a dictionary read and written back is unchanged.

#include <optional>
#include <string>
#include <vector>

#include "platform/plist/plist_value.h"

class DnsSettings {
 public:
  DnsSettings() = default;
  explicit DnsSettings(platform::PlistValue::Dictionary dictionary)
      : config(std::move(dictionary)) {}

  // Each writer stores a present value under its key and removes the key for an absent one.
  void setServerAddresses(const std::optional<std::vector<std::string>>& addresses);
  void setDomainName(const std::optional<std::string>& domainName);
  void setSearchDomains(const std::optional<std::vector<std::string>>& domains);
  void setMetaData(const std::optional<platform::PlistValue::Dictionary>& metaData);

  // "MetaData" when it is a dictionary; absent when missing or of another kind.
  std::optional<platform::PlistValue::Dictionary> metaData() const;

  platform::PlistValue::Dictionary config;
};
