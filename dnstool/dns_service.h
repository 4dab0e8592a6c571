#pragma once
// DnsService: the DNS tool's "set" and "restore" roads. A "set" saves the system's global DNS
// dictionary and the primary service's State and Setup DNS dictionaries in backups of its own,
// records the primary service, and writes the tunnel's servers, marked as the tool's, in their
// place; a "restore" writes the backups back and removes the tool's entries.
//
// The tool's own entries: the record "State:/Network/<identifier>" holding
// {"MetaData": {"PrimaryServiceId": id}}, and the backups "<record key>/<backup name>", each an
// unchanged copy of the system's dictionary. The marker is "MetaData" = {identifier: true}.
//
// Single-threaded; every store call goes through dnsManager. A whole "set" or "restore" holds the
// store for itself and takes effect at once or not at all, so concurrent or interrupted runs
// never lose the saved originals. A "restore" puts each entry back from its own backup and
// removes an entry without backup that still holds the tool's dictionary.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnstool/dns_manager.h"
#include "dnstool/dns_settings.h"

class DnsService {
 public:
  DnsService(std::string identifier, std::shared_ptr<DnsManager> dnsManager);

  // The process-wide service over sharedDnsManager, created on first use; null when the tool has
  // no bundle identifier.
  static std::shared_ptr<DnsService> sharedDnsService();

  // Saves the system's DNS settings and installs servers (not empty) in their place. Gives the
  // store's sentence when it could not be used as it was (SystemConfiguration::perform).
  std::optional<std::string> setDnsServers(const std::vector<std::string>& servers) const;
  // Puts the marker into settings' "MetaData" and returns the same settings.
  std::shared_ptr<DnsSettings> addMetaData(std::shared_ptr<DnsSettings> settings) const;

  void backupGlobalDns() const;
  void backupInterfaceDnsState(const std::string& serviceId) const;
  void backupInterfaceDnsSetup(const std::string& serviceId) const;

  // Puts the saved settings back; gives the store's sentence as setDnsServers does.
  std::optional<std::string> restoreDns() const;
  void restoreInterfaceDns(const std::optional<std::string>& serviceId) const;
  void restoreGlobalDns() const;
  void removeBackups() const;

  std::string recordKey() const;
  std::string backupKey(const std::string& name) const;

  const std::string identifier;
  const std::shared_ptr<DnsManager> dnsManager;
  const std::string interfaceDnsStateBackupPath = "InterfaceDNSBackup";
  const std::string interfaceDnsSetupBackupPath = "InterfaceManualDNSBackup";
  const std::string globalDnsBackupPath = "GlobalDNSBackup";

 private:
  bool carriesMarker(const DnsSettings& settings) const;
  void backup(const std::shared_ptr<DnsSettings>& source, const std::string& name) const;
  void removeMarkedEntry(const std::string& key) const;
};
