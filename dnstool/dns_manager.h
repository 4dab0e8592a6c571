#pragma once
// DnsManager: knows the store keys of the system's DNS entries and turns store dictionaries into
// DnsSettings and back. A value that is missing or not of the expected kind reads as absent.

#include <memory>
#include <optional>
#include <string>

#include "dnstool/dns_settings.h"
#include "dnstool/system_configuration.h"

class DnsManager {
 public:
  explicit DnsManager(std::shared_ptr<SystemConfiguration> configuration)
      : config(std::move(configuration)) {}

  // The process-wide manager over the system store, created on first use.
  static std::shared_ptr<DnsManager> sharedDnsManager();

  // Null when the key holds nothing or something other than a dictionary.
  std::shared_ptr<DnsSettings> getDnsSettings(const std::string& key) const;
  void setDnsSettings(const std::string& key, const DnsSettings& settings) const;

  std::shared_ptr<DnsSettings> getGlobalDns() const;
  void setGlobalDns(const DnsSettings& settings) const;

  // "PrimaryService" of the global IPv4 state, when that is a dictionary and the entry a string.
  std::optional<std::string> getPrimaryServiceId() const;

  std::shared_ptr<DnsSettings> getInterfaceDnsState(const std::string& serviceId) const;
  std::shared_ptr<DnsSettings> getInterfaceDnsSetup(const std::string& serviceId) const;
  void setInterfaceDnsState(const std::string& serviceId, const DnsSettings& settings) const;
  void setInterfaceDnsSetup(const std::string& serviceId, const DnsSettings& settings) const;

  static constexpr const char* kGlobalDnsKey = "State:/Network/Global/DNS";
  static std::string interfaceDnsStateKey(const std::string& serviceId);
  static std::string interfaceDnsSetupKey(const std::string& serviceId);

  const std::shared_ptr<SystemConfiguration> config;
};
