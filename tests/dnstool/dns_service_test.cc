/*
 * Tests DnsService's set and restore of DNS servers against a file store wrapped in
 * RecordingStore, which notes each read, write and removal. Each test seeds the store file
 * directly and runs setDnsServers() or restoreDns(). It then compares either the recorded calls,
 * in order, or the whole store file with the expected result. Dictionaries whose MetaData holds
 * kId mark entries the tool wrote. The record key holds the primary service ID used by the set,
 * and three backup keys under it hold the originals that a restore puts back.
 */
#include "dnstool/dns_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/dynamic_store/file_dynamic_store.h"

using platform::PlistValue;
using Dict = PlistValue::Dictionary;

namespace {

// The tool's identifier: it forms the record key under State:/Network and is the marker the tool
// writes into MetaData.
constexpr char kId[] = "com.quillon.Quillon.ResolverHook";
constexpr char kIpv4[] = "State:/Network/Global/IPv4";
constexpr char kGlobal[] = "State:/Network/Global/DNS";
constexpr char kState[] = "State:/Network/Service/SVC-1/DNS";
constexpr char kSetup[] = "Setup:/Network/Service/SVC-1/DNS";
constexpr char kRecord[] = "State:/Network/com.quillon.Quillon.ResolverHook";
// The three backups sit below the record key, one for each DNS entry a set can replace.
constexpr char kStateBackup[] = "State:/Network/com.quillon.Quillon.ResolverHook/InterfaceDNSBackup";
constexpr char kSetupBackup[] =
    "State:/Network/com.quillon.Quillon.ResolverHook/InterfaceManualDNSBackup";
constexpr char kGlobalBackup[] = "State:/Network/com.quillon.Quillon.ResolverHook/GlobalDNSBackup";

// The real file store, with every call noted as "R key", "W key" or "D key".
class RecordingStore : public platform::DynamicStore {
 public:
  explicit RecordingStore(std::string path) : file_(std::move(path)) {}
  // Each of the three data calls is noted before it is passed on, so a call that fails still
  // appears in calls.
  std::optional<PlistValue> copyValue(const std::string& key) override {
    calls.push_back("R " + key);
    return file_.copyValue(key);
  }
  bool setValue(const std::string& key, const PlistValue& value) override {
    calls.push_back("W " + key);
    return file_.setValue(key, value);
  }
  bool removeValue(const std::string& key) override {
    calls.push_back("D " + key);
    return file_.removeValue(key);
  }
  // perform() is passed through without being recorded, so transactions do not appear in the
  // expected call lists.
  bool perform(const std::function<void()>& work) override { return file_.perform(work); }
  // Lets seed() write without being recorded.
  platform::FileDynamicStore& file() { return file_; }
  std::vector<std::string> calls;

 private:
  platform::FileDynamicStore file_;
};

const PlistValue kIpv4Entry(Dict{{"PrimaryService", PlistValue("SVC-1")}, {"Router", PlistValue("192.168.1.1")}});
// This entry's MetaData carries another writer's marker but not kId, so the tool treats it as a
// system dictionary and backs it up.
const PlistValue kGlobalEntry(Dict{{"ServerAddresses", PlistValue::stringArray({"192.168.1.1"})},
                                   {"DomainName", PlistValue("home.lan")},
                                   {"SearchDomains", PlistValue::stringArray({"home.lan"})},
                                   {"MetaData", Dict{{"Other.Writer", PlistValue(true)}}}});
const PlistValue kStateEntry(Dict{{"ServerAddresses", PlistValue::stringArray({"192.168.1.1", "fe80::1"})}});
const PlistValue kSetupEntry(Dict{{"ServerAddresses", PlistValue::stringArray({"9.9.9.9"})},
                                  {"SupplementalMatchDomains", PlistValue::stringArray({"x"})}});

// A dictionary as the tool writes it: the given servers in order, duplicates kept, plus MetaData
// marked with kId.
PlistValue tunnelEntry(std::vector<std::string> servers) {
  return PlistValue(Dict{{"ServerAddresses", PlistValue::stringArray(servers)},
                         {"MetaData", Dict{{kId, PlistValue(true)}}}});
}

// The record a set leaves behind: the primary service ID under MetaData.
PlistValue recordFor(const char* serviceId) {
  return PlistValue(Dict{{"MetaData", Dict{{"PrimaryServiceId", PlistValue(serviceId)}}}});
}

using Seed = std::map<std::string, PlistValue>;

class DnsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/run/dns-service-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    store_ = std::make_shared<RecordingStore>(dir_ + "/store.plist");
    service_ = std::make_shared<DnsService>(
        kId, std::make_shared<DnsManager>(std::make_shared<SystemConfiguration>(store_)));
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void seed(const Seed& entries) {
    // Deleting the file first makes each case start from exactly the seeded keys. The seeding
    // writes bypass the recording, and the call list is then cleared.
    std::remove((dir_ + "/store.plist").c_str());
    for (const auto& [key, value] : entries) ASSERT_TRUE(store_->file().setValue(key, value));
    store_->calls.clear();
  }
  // Reads the raw store file and parses it. A missing file is read as empty bytes, and when
  // parsing gives no value the result is an empty dictionary.
  Dict content() {
    auto value = PlistValue::fromBytes([&] {
      FILE* f = std::fopen((dir_ + "/store.plist").c_str(), "rb");
      std::string bytes;
      if (f == nullptr) return bytes;
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
      std::fclose(f);
      return bytes;
    }());
    return value ? *value->asDictionary() : Dict{};
  }

  std::string dir_;
  std::shared_ptr<RecordingStore> store_;
  std::shared_ptr<DnsService> service_;
};

// Every DNS entry plus an unrelated key, which every comparison expects to find untouched.
const Seed kFullSystem = {{kIpv4, kIpv4Entry}, {kGlobal, kGlobalEntry}, {kState, kStateEntry},
                          {kSetup, kSetupEntry}, {"Unrelated", PlistValue("stays")}};

TEST_F(DnsServiceTest, SetMakesTheStoreCallsInOrder) {
  // Trace for "full system": the primary service is read first, and the global entry is backed up
  // before the record is written. Each service entry is then read and backed up, and the new
  // entries are written in the order State, Setup, global.
  static const struct {
    const char* name;
    Seed seed;
    std::vector<std::string> calls;
  } kCases[] = {
      {"full system",
       kFullSystem,
       {"R " + std::string(kIpv4), "R " + std::string(kGlobal), "W " + std::string(kGlobalBackup),
        "W " + std::string(kRecord), "R " + std::string(kState), "W " + std::string(kStateBackup),
        "R " + std::string(kSetup), "W " + std::string(kSetupBackup), "W " + std::string(kState),
        "W " + std::string(kSetup), "W " + std::string(kGlobal)}},
      {"no IPv4 state",
       {{kGlobal, kGlobalEntry}, {kState, kStateEntry}},
       {"R " + std::string(kIpv4), "R " + std::string(kGlobal), "W " + std::string(kGlobalBackup),
        "W " + std::string(kGlobal)}},
      {"PrimaryService a number",
       {{kIpv4, PlistValue(Dict{{"PrimaryService", PlistValue(3)}})}},
       {"R " + std::string(kIpv4), "R " + std::string(kGlobal), "W " + std::string(kGlobal)}},
      {"service without DNS entries, no global entry",
       {{kIpv4, kIpv4Entry}},
       {"R " + std::string(kIpv4), "R " + std::string(kGlobal), "W " + std::string(kRecord),
        "R " + std::string(kState), "R " + std::string(kSetup), "W " + std::string(kState),
        "W " + std::string(kSetup), "W " + std::string(kGlobal)}},
      {"sources not dictionaries",
       {{kIpv4, kIpv4Entry}, {kGlobal, PlistValue("x")}, {kState, PlistValue(PlistValue::Array{})},
        {kSetup, PlistValue(1)}},
       {"R " + std::string(kIpv4), "R " + std::string(kGlobal), "W " + std::string(kRecord),
        "R " + std::string(kState), "R " + std::string(kSetup), "W " + std::string(kState),
        "W " + std::string(kSetup), "W " + std::string(kGlobal)}},
      // An earlier "set" whose "restore" never ran: its marked dictionaries are not backed up.
      {"earlier set still in place",
       {{kIpv4, kIpv4Entry}, {kGlobal, tunnelEntry({"10.0.0.1"})}, {kState, tunnelEntry({"10.0.0.1"})},
        {kSetup, tunnelEntry({"10.0.0.1"})}, {kRecord, recordFor("SVC-1")}, {kGlobalBackup, kGlobalEntry}},
       {"R " + std::string(kIpv4), "R " + std::string(kGlobal), "W " + std::string(kRecord),
        "R " + std::string(kState), "R " + std::string(kSetup), "W " + std::string(kState),
        "W " + std::string(kSetup), "W " + std::string(kGlobal)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    seed(c.seed);
    // Without an IPv4 entry, or with a PrimaryService that is not a string, no record is written
    // and only the global entry is touched. A global entry that is missing or not a dictionary is
    // not backed up. A marked entry left by an earlier set is not backed up again, so the first
    // backup survives.
    service_->setDnsServers({"10.8.0.1", "10.8.0.2"});
    EXPECT_EQ(store_->calls, c.calls);
  }
}

TEST_F(DnsServiceTest, SetSavesOriginalsAndInstallsServers) {
  seed(kFullSystem);
  service_->setDnsServers({"10.8.0.2", "10.8.0.1", "10.8.0.2"});
  // A set keeps the server order and duplicates exactly, writes the same marked dictionary into
  // all three entries, and leaves IPv4 and the unrelated key as seeded.
  const PlistValue tunnel = tunnelEntry({"10.8.0.2", "10.8.0.1", "10.8.0.2"});
  EXPECT_EQ(content(), (Dict{{kIpv4, kIpv4Entry}, {"Unrelated", PlistValue("stays")},
                             {kGlobal, tunnel}, {kState, tunnel}, {kSetup, tunnel},
                             {kRecord, recordFor("SVC-1")}, {kGlobalBackup, kGlobalEntry},
                             {kStateBackup, kStateEntry}, {kSetupBackup, kSetupEntry}}));
}

TEST_F(DnsServiceTest, RestoreMakesTheStoreCallsInOrder) {
  // These four removals end every restore, whatever else it did, in the order State backup, Setup
  // backup, global backup, record.
  const std::vector<std::string> removals = {"D " + std::string(kStateBackup), "D " + std::string(kSetupBackup),
                                             "D " + std::string(kGlobalBackup), "D " + std::string(kRecord)};
  // Appends b to a copy of a. Each expected list is built as head, then removals, then the final
  // checks.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string R = "R ", W = "W ", D = "D ";
  // An unmarked dictionary, used to show that a restore removes only entries that carry kId.
  static const PlistValue kOther(Dict{{"ServerAddresses", PlistValue::stringArray({"8.8.8.8"})}});
  // Trace for the first case: the record gives SVC-1, and both service backups are read and
  // written back, Setup before State. The global backup is restored and the four bookkeeping keys
  // are removed. Finally State, Setup and global are read to find leftover marked entries, of
  // which there are none here.
  const struct {
    const char* name;
    Seed seed;
    std::vector<std::string> calls;
  } kCases[] = {
      {"service id, Setup backup",
       {{kRecord, recordFor("SVC-1")}, {kStateBackup, kStateEntry}, {kSetupBackup, kSetupEntry},
        {kGlobalBackup, kGlobalEntry}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, W + kSetup, W + kState, R + kGlobalBackup,
                  W + kGlobal},
                 removals),
            {R + kState, R + kSetup, R + kGlobal})},
      {"service id, Setup backup, no State backup",
       {{kRecord, recordFor("SVC-1")}, {kSetupBackup, kSetupEntry}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, W + kSetup, R + kGlobalBackup}, removals),
            {R + kState, R + kSetup, R + kGlobal})},
      // Each entry comes back from its own backup only, never from the global one.
      {"service id, State and global backups, no Setup backup",
       {{kRecord, recordFor("SVC-1")}, {kStateBackup, kStateEntry}, {kGlobalBackup, kGlobalEntry}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, W + kState, R + kGlobalBackup, W + kGlobal},
                 removals),
            {R + kState, R + kSetup, R + kGlobal})},
      {"service id, State backup only",
       {{kRecord, recordFor("SVC-1")}, {kStateBackup, kStateEntry}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, W + kState, R + kGlobalBackup}, removals),
            {R + kState, R + kSetup, R + kGlobal})},
      {"no record, Setup and global backups",
       {{kSetupBackup, kSetupEntry}, {kGlobalBackup, kGlobalEntry}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, R + kGlobalBackup, W + kGlobal},
                 removals),
            {R + kGlobal})},
      {"PrimaryServiceId a number",
       {{kRecord, PlistValue(Dict{{"MetaData", Dict{{"PrimaryServiceId", PlistValue(1)}}}})},
        {kSetupBackup, kSetupEntry}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, R + kGlobalBackup}, removals),
            {R + kGlobal})},
      {"MetaData not a dictionary, backups not dictionaries",
       {{kRecord, PlistValue(Dict{{"MetaData", PlistValue("SVC-1")}})}, {kGlobalBackup, PlistValue("x")}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, R + kGlobalBackup}, removals),
            {R + kGlobal})},
      {"nothing to restore",
       {},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, R + kGlobalBackup}, removals),
            {R + kGlobal})},
      // Entries the "set" wrote that no original replaced are removed.
      {"tool's dictionaries left without originals",
       {{kRecord, recordFor("SVC-1")}, {kSetupBackup, kSetupEntry}, {kGlobal, tunnelEntry({"1.1.1.1"})},
        {kState, tunnelEntry({"1.1.1.1"})}, {kSetup, tunnelEntry({"1.1.1.1"})}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, W + kSetup, R + kGlobalBackup}, removals),
            {R + kState, D + kState, R + kSetup, R + kGlobal, D + kGlobal})},
      {"system dictionaries are never removed",
       {{kRecord, recordFor("SVC-1")}, {kGlobal, kOther}, {kState, kOther}, {kSetup, kOther}},
       join(join({R + kRecord, R + kStateBackup, R + kSetupBackup, R + kGlobalBackup}, removals),
            {R + kState, R + kSetup, R + kGlobal})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    seed(c.seed);
    // Interface backups are written back only when the record yields a string PrimaryServiceId;
    // otherwise the final check reads only the global entry. A leftover entry is removed only when
    // its MetaData holds kId, as the last two cases show.
    service_->restoreDns();
    EXPECT_EQ(store_->calls, c.calls);
    const Dict after = content();
    // Whatever the seed, none of the four bookkeeping keys may survive a restore.
    for (const char* key : {kRecord, kStateBackup, kSetupBackup, kGlobalBackup}) {
      EXPECT_EQ(after.count(key), 0u) << key;
    }
  }
}

// Every shape of store comes back exactly after one or more "set"s and a "restore".
TEST_F(DnsServiceTest, SetThenRestoreGivesBackTheSystem) {
  // The cases with several sets check that later sets do not overwrite the first backups, since a
  // single restore must still return the seeded state.
  static const struct {
    const char* name;
    Seed seed;
    int sets;
  } kCases[] = {
      {"full system", kFullSystem, 1},
      {"set twice", kFullSystem, 2},
      {"set three times", kFullSystem, 3},
      {"no global entry", {{kIpv4, kIpv4Entry}, {kState, kStateEntry}, {kSetup, kSetupEntry}}, 2},
      {"Setup and global entries, no State entry",
       {{kIpv4, kIpv4Entry}, {kGlobal, kGlobalEntry}, {kSetup, kSetupEntry}}, 1},
      {"Setup entry only", {{kIpv4, kIpv4Entry}, {kSetup, kSetupEntry}}, 2},
      {"State and global entries, no Setup entry",
       {{kIpv4, kIpv4Entry}, {kGlobal, kGlobalEntry}, {kState, kStateEntry}}, 1},
      {"State and global entries, set twice",
       {{kIpv4, kIpv4Entry}, {kGlobal, kGlobalEntry}, {kState, kStateEntry}}, 2},
      {"State entry only", {{kIpv4, kIpv4Entry}, {kState, kStateEntry}}, 1},
      {"State entry only, set twice", {{kIpv4, kIpv4Entry}, {kState, kStateEntry}}, 2},
      {"no primary service", {{kGlobal, kGlobalEntry}, {kState, kStateEntry}}, 1},
      {"no primary service, no global entry", {{kState, kStateEntry}}, 1},
      {"service with no DNS entries at all", {{kIpv4, kIpv4Entry}}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    seed(c.seed);
    for (int i = 0; i < c.sets; ++i) service_->setDnsServers({"10.8.0.1", "10.8.0." + std::to_string(i + 2)});
    service_->restoreDns();
    Dict expected;
    // The expected store is the seed itself, so every key a set added must be gone and every
    // replaced entry must be back.
    for (const auto& [key, value] : c.seed) expected[key] = value;
    EXPECT_EQ(content(), expected);
  }
}

TEST_F(DnsServiceTest, AddMetaDataAddsTheMarkerAndKeepsOtherEntries) {
  // A missing or non-dictionary MetaData is replaced by one holding only kId. An existing kId set
  // to false becomes true, and other keys stay.
  static const struct {
    const char* name;
    std::optional<PlistValue> metaData;
    Dict expected;
  } kCases[] = {
      {"none", std::nullopt, {{kId, PlistValue(true)}}},
      {"not a dictionary", PlistValue("x"), {{kId, PlistValue(true)}}},
      {"other entries", PlistValue(Dict{{"a", PlistValue(1)}, {kId, PlistValue(false)}}),
       {{"a", PlistValue(1)}, {kId, PlistValue(true)}}},
  };
  for (const auto& c : kCases) {
    auto settings = std::make_shared<DnsSettings>(Dict{{"DomainName", PlistValue("d")}});
    if (c.metaData) settings->config["MetaData"] = *c.metaData;
    auto result = service_->addMetaData(settings);
    // addMetaData() changes the settings in place and returns the same pointer.
    EXPECT_EQ(result, settings) << c.name;
    EXPECT_EQ(settings->metaData(), c.expected) << c.name;
    // Keys outside MetaData are left untouched.
    EXPECT_EQ(settings->config.at("DomainName"), PlistValue("d")) << c.name;
  }
}

TEST_F(DnsServiceTest, KeysAndNames) {
  EXPECT_EQ(service_->recordKey(), kRecord);
  // backupKey() appends each path to the record key, matching the three constants above.
  EXPECT_EQ(service_->backupKey(service_->interfaceDnsStateBackupPath), kStateBackup);
  EXPECT_EQ(service_->backupKey(service_->interfaceDnsSetupBackupPath), kSetupBackup);
  EXPECT_EQ(service_->backupKey(service_->globalDnsBackupPath), kGlobalBackup);
  // This test program carries no information list, so there is no process-wide service.
  EXPECT_EQ(DnsService::sharedDnsService(), nullptr);
}

}  // namespace
