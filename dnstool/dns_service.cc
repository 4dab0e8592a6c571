/*
 * Installs a DNS server list under the bundle identifier and later undoes it. The originals are
 * saved as backups under State:/Network/<identifier>. setDnsServers does this in one perform(): it
 * backs up the global entry and, when there is a primary service, records its id and backs up its
 * State and Setup entries, then overwrites them with marked settings. restoreDns, also in one
 * perform(), writes each backup back to its own entry, deletes backups and record, then removes
 * entries still marked. The marker is a true boolean under the identifier in the settings'
 * metadata.
 */
#include "dnstool/dns_service.h"

#include "platform/bundle/bundle.h"

using platform::PlistValue;

DnsService::DnsService(std::string identifierValue, std::shared_ptr<DnsManager> manager)
    : identifier(std::move(identifierValue)), dnsManager(std::move(manager)) {}

std::shared_ptr<DnsService> DnsService::sharedDnsService() {
  // Built once: without a bundle identifier there is no key to file records under, so the shared
  // service stays null for the whole process.
  static const std::shared_ptr<DnsService> service = []() -> std::shared_ptr<DnsService> {
    auto bundleIdentifier = platform::Bundle::main().bundleIdentifier();
    if (!bundleIdentifier) return nullptr;
    return std::make_shared<DnsService>(std::move(*bundleIdentifier),
                                        DnsManager::sharedDnsManager());
  }();
  return service;
}

std::string DnsService::recordKey() const { return "State:/Network/" + identifier; }

std::string DnsService::backupKey(const std::string& name) const {
  return recordKey() + "/" + name;
}

std::shared_ptr<DnsSettings> DnsService::addMetaData(std::shared_ptr<DnsSettings> settings) const {
  // Existing metadata is kept and only the identifier's entry is set, so other keys in it survive.
  PlistValue::Dictionary metaData = settings->metaData().value_or(PlistValue::Dictionary{});
  metaData[identifier] = PlistValue(true);
  settings->setMetaData(metaData);
  return settings;
}

bool DnsService::carriesMarker(const DnsSettings& settings) const {
  const auto metaData = settings.metaData();
  if (!metaData) return false;
  auto it = metaData->find(identifier);
  // Only a boolean true counts; a missing entry, a value of another kind or false all read as
  // unmarked.
  return it != metaData->end() && it->second.asBoolean() != nullptr && *it->second.asBoolean();
}

// A source that already carries the marker is the tool's own dictionary from a "set" whose
// "restore" never ran; backing it up would overwrite the saved original for good.
void DnsService::backup(const std::shared_ptr<DnsSettings>& source, const std::string& name) const {
  if (source && !carriesMarker(*source)) dnsManager->setDnsSettings(backupKey(name), *source);
}

void DnsService::backupGlobalDns() const {
  backup(dnsManager->getGlobalDns(), globalDnsBackupPath);
}

void DnsService::backupInterfaceDnsState(const std::string& serviceId) const {
  backup(dnsManager->getInterfaceDnsState(serviceId), interfaceDnsStateBackupPath);
}

void DnsService::backupInterfaceDnsSetup(const std::string& serviceId) const {
  backup(dnsManager->getInterfaceDnsSetup(serviceId), interfaceDnsSetupBackupPath);
}

std::optional<std::string> DnsService::setDnsServers(
    const std::vector<std::string>& servers) const {
  auto settings = std::make_shared<DnsSettings>();
  settings->setServerAddresses(servers);
  addMetaData(settings);

  return dnsManager->config->perform([&] {
    const auto serviceId = dnsManager->getPrimaryServiceId();
    // Backups come before any write: writing first would make the source carry the marker, and
    // backup() would then skip it and lose the original.
    backupGlobalDns();
    if (serviceId) {
      DnsSettings record;
      // The record keeps the service id so restore goes back to this service even if the primary
      // service changes in between.
      record.setMetaData(PlistValue::Dictionary{{"PrimaryServiceId", PlistValue(*serviceId)}});
      dnsManager->setDnsSettings(recordKey(), record);
      backupInterfaceDnsState(*serviceId);
      backupInterfaceDnsSetup(*serviceId);
      dnsManager->setInterfaceDnsState(*serviceId, *settings);
      dnsManager->setInterfaceDnsSetup(*serviceId, *settings);
    }
    // Written even without a primary service; the global entry is then the only one backed up.
    dnsManager->setGlobalDns(*settings);
  });
}

std::optional<std::string> DnsService::restoreDns() const {
  return dnsManager->config->perform([&] {
    std::optional<std::string> serviceId;
    if (auto record = dnsManager->getDnsSettings(recordKey())) {
      if (auto metaData = record->metaData()) {
        auto it = metaData->find("PrimaryServiceId");
        if (it != metaData->end() && it->second.asString() != nullptr) {
          serviceId = *it->second.asString();
        }
      }
    }
    // Originals go back before any marked entry is removed. Backups never carry the marker, so an
    // entry just restored is never deleted by the steps below.
    restoreInterfaceDns(serviceId);
    restoreGlobalDns();
    removeBackups();
    dnsManager->config->removeValue(recordKey());

    // Where there was no original to write back, the tool's dictionary would stay in force after
    // the tunnel is gone; remove it so the entry is absent again, as it was before the "set".
    if (serviceId) {
      removeMarkedEntry(DnsManager::interfaceDnsStateKey(*serviceId));
      removeMarkedEntry(DnsManager::interfaceDnsSetupKey(*serviceId));
    }
    removeMarkedEntry(DnsManager::kGlobalDnsKey);
  });
}

void DnsService::removeMarkedEntry(const std::string& key) const {
  auto settings = dnsManager->getDnsSettings(key);
  if (settings && carriesMarker(*settings)) dnsManager->config->removeValue(key);
}

// Each entry comes back from its own backup only: writing one entry's original into another
// would install settings the user never had there and leave that entry's own original unused.
void DnsService::restoreInterfaceDns(const std::optional<std::string>& serviceId) const {
  auto stateBackup = dnsManager->getDnsSettings(backupKey(interfaceDnsStateBackupPath));
  auto setupBackup = dnsManager->getDnsSettings(backupKey(interfaceDnsSetupBackupPath));
  // Without a recorded service id the interface backups are not applied; removeBackups deletes
  // them next.
  if (!serviceId) return;
  if (setupBackup) dnsManager->setInterfaceDnsSetup(*serviceId, *setupBackup);
  if (stateBackup) dnsManager->setInterfaceDnsState(*serviceId, *stateBackup);
}

void DnsService::restoreGlobalDns() const {
  // With no global backup the marked global entry stays until removeMarkedEntry deletes it.
  if (auto globalBackup = dnsManager->getDnsSettings(backupKey(globalDnsBackupPath))) {
    dnsManager->setGlobalDns(*globalBackup);
  }
}

void DnsService::removeBackups() const {
  dnsManager->config->removeValue(backupKey(interfaceDnsStateBackupPath));
  dnsManager->config->removeValue(backupKey(interfaceDnsSetupBackupPath));
  dnsManager->config->removeValue(backupKey(globalDnsBackupPath));
}
