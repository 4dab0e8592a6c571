// The store file as the DNS tool finds it: the input becomes the file, then one "set" and one
// "restore" run over it. Beyond no crash and no leak: when the file is a dictionary the tool can
// read faithfully and holds none of the tool's own entries, the "set" installs the servers where
// it should, and the "restore" removes every entry of the tool's and puts back what the "set"
// saved, leaving every other key as it was.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "dnstool/dns_manager.h"
#include "dnstool/dns_service.h"
#include "dnstool/system_configuration.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/plist_properties.h"
#include "platform/dynamic_store/file_dynamic_store.h"

namespace {

using platform::PlistValue;
constexpr const char* kIdentifier = "com.quillon.Quillon.ResolverHook";

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    // Of the same length whatever the process number: the path's length steers the run's
    // course (its characters are walked), and a run in CI must do the same work every time.
    char name[32];
    std::snprintf(name, sizeof name, "store-fuzz-%010d", static_cast<int>(getpid()));
    // The store is used only in a folder chain no one else can write: /run, not /tmp.
    auto p = std::filesystem::path(access("/run", W_OK) == 0 ? "/run" : ".") / name;
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

std::optional<PlistValue::Dictionary> readStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return PlistValue::Dictionary{};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto value = PlistValue::fromBytes(bytes);
  if (!value || !value->asDictionary()) return std::nullopt;
  return *value->asDictionary();
}

const PlistValue* find(const PlistValue::Dictionary& store, const std::string& key) {
  const auto it = store.find(key);
  return it == store.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ignored))
    std::filesystem::remove(entry.path(), ignored);
  const std::string path = (folder() / "store.plist").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = PlistValue::decode(input);
  const auto& before = decoded.value;

  auto store = std::make_shared<platform::FileDynamicStore>(path);
  auto manager = std::make_shared<DnsManager>(std::make_shared<SystemConfiguration>(store));
  DnsService service(kIdentifier, manager);
  const std::vector<std::string> servers = {"10.8.0.1", "10.8.0.2"};
  service.setDnsServers(servers);
  const auto afterSet = readStore(path);
  service.restoreDns();
  const auto afterRestore = readStore(path);
  if (decoded.verdict == platform::PlistVerdict::Unrepresentable) {
    std::ifstream in(path, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(now == input);
    return 0;
  }

  // Checked only for a store whose every value the property-list layer writes back faithfully.
  if (before && before->asDictionary() &&
      (!fuzz::allStringsWellFormed(*before) || fuzz::holdsNan(*before) || fuzz::inexact(*before)))
    return 0;
  // A file that is no dictionary is moved aside and the store starts afresh: never unreadable.
  FUZZ_CHECK(afterSet.has_value() && afterRestore.has_value());
  if (!before || !before->asDictionary()) return 0;
  const auto& original = *before->asDictionary();
  const std::string record = service.recordKey();
  for (const auto& [key, value] : original)
    if (key.starts_with(record)) return 0;

  PlistValue::Dictionary marker{{kIdentifier, PlistValue(true)}};
  const PlistValue installed(PlistValue::Dictionary{
      {"ServerAddresses", PlistValue::stringArray(servers)}, {"MetaData", PlistValue(marker)}});
  const std::string globalKey = DnsManager::kGlobalDnsKey;
  FUZZ_CHECK(find(*afterSet, globalKey) && *find(*afterSet, globalKey) == installed);

  std::optional<std::string> serviceId;
  if (const PlistValue* ipv4 = find(original, "State:/Network/Global/IPv4")) {
    if (const auto* dictionary = ipv4->asDictionary()) {
      if (const PlistValue* primary = find(*dictionary, "PrimaryService"))
        if (const auto* id = primary->asString()) serviceId = *id;
    }
  }
  std::set<std::string> touched = {globalKey};
  if (serviceId) {
    const std::string stateKey = DnsManager::interfaceDnsStateKey(*serviceId);
    const std::string setupKey = DnsManager::interfaceDnsSetupKey(*serviceId);
    touched.insert({stateKey, setupKey});
    FUZZ_CHECK(find(*afterSet, stateKey) && *find(*afterSet, stateKey) == installed);
    FUZZ_CHECK(find(*afterSet, setupKey) && *find(*afterSet, setupKey) == installed);
    FUZZ_CHECK(find(*afterSet, record) != nullptr);
  }
  // Each system entry is back as it was: its own dictionary, or absent when it held none. An
  // entry that already held the tool's own dictionary is no original and is not checked.
  for (const auto& key : touched) {
    const PlistValue* was = find(original, key);
    const PlistValue* now = find(*afterRestore, key);
    if (was == nullptr) {
      FUZZ_CHECK(now == nullptr);
    } else if (const auto* dictionary = was->asDictionary()) {
      const PlistValue* meta = find(*dictionary, "MetaData");
      const bool marked = meta && meta->asDictionary() && find(*meta->asDictionary(), kIdentifier);
      if (!marked) FUZZ_CHECK(now && *now == *was);
    }
  }

  for (const auto& [key, value] : *afterRestore) {
    FUZZ_CHECK(!key.starts_with(record));
    if (!touched.count(key)) FUZZ_CHECK(find(original, key) && *find(original, key) == value);
  }
  for (const auto& [key, value] : original)
    if (!touched.count(key)) FUZZ_CHECK(find(*afterRestore, key) != nullptr);
  return 0;
}
