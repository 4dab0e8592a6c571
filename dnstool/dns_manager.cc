/*
 * Maps the system store's DNS entries onto DnsSettings. It covers the global DNS key, the primary
 * service id read from the global IPv4 state, and the per-service State and Setup keys built from
 * that id. Every getter goes through getDnsSettings, which turns a missing or non-dictionary value
 * into null, and every setter writes the settings' dictionary as it is.
 */
#include "dnstool/dns_manager.h"

namespace {

constexpr char kGlobalIpv4Key[] = "State:/Network/Global/IPv4";

}  // namespace

std::shared_ptr<DnsManager> DnsManager::sharedDnsManager() {
  // A function-local static, created once on the first call, even when several threads race to it,
  // over a new SystemConfiguration; every caller shares it.
  static const auto manager = std::make_shared<DnsManager>(std::make_shared<SystemConfiguration>());
  return manager;
}

std::shared_ptr<DnsSettings> DnsManager::getDnsSettings(const std::string& key) const {
  auto value = config->getValue(key);
  if (!value || value->asDictionary() == nullptr) return nullptr;
  // The dictionary is moved out of the local value just fetched, so nothing held elsewhere is
  // emptied.
  return std::make_shared<DnsSettings>(std::move(*value->asDictionary()));
}

void DnsManager::setDnsSettings(const std::string& key, const DnsSettings& settings) const {
  config->setValue(key, settings.config);
}

std::shared_ptr<DnsSettings> DnsManager::getGlobalDns() const {
  return getDnsSettings(kGlobalDnsKey);
}

void DnsManager::setGlobalDns(const DnsSettings& settings) const {
  setDnsSettings(kGlobalDnsKey, settings);
}

std::optional<std::string> DnsManager::getPrimaryServiceId() const {
  auto value = config->getValue(kGlobalIpv4Key);
  if (!value || value->asDictionary() == nullptr) return std::nullopt;
  auto it = value->asDictionary()->find("PrimaryService");
  // A missing entry and an entry that is not a string both read as no primary service.
  if (it == value->asDictionary()->end() || it->second.asString() == nullptr) return std::nullopt;
  return *it->second.asString();
}

std::string DnsManager::interfaceDnsStateKey(const std::string& serviceId) {
  // For service id "ABC" this gives "State:/Network/Service/ABC/DNS"; the Setup key differs only
  // in its first word.
  return "State:/Network/Service/" + serviceId + "/DNS";
}

std::string DnsManager::interfaceDnsSetupKey(const std::string& serviceId) {
  return "Setup:/Network/Service/" + serviceId + "/DNS";
}

std::shared_ptr<DnsSettings> DnsManager::getInterfaceDnsState(const std::string& serviceId) const {
  return getDnsSettings(interfaceDnsStateKey(serviceId));
}

std::shared_ptr<DnsSettings> DnsManager::getInterfaceDnsSetup(const std::string& serviceId) const {
  return getDnsSettings(interfaceDnsSetupKey(serviceId));
}

void DnsManager::setInterfaceDnsState(const std::string& serviceId,
                                      const DnsSettings& settings) const {
  setDnsSettings(interfaceDnsStateKey(serviceId), settings);
}

void DnsManager::setInterfaceDnsSetup(const std::string& serviceId,
                                      const DnsSettings& settings) const {
  setDnsSettings(interfaceDnsSetupKey(serviceId), settings);
}
