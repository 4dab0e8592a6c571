/*
 * Tests DnsManager against a FileDynamicStore kept in a fresh temporary folder. The tests check
 * which stored shapes its readers accept as DNS settings or as a primary service ID, and that its
 * readers and writers keep every key of a settings dictionary. They also check how the DnsSettings
 * setters add or remove their keys in config.
 */
#include "dnstool/dns_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dynamic_store/file_dynamic_store.h"

using platform::PlistValue;

namespace {

class DnsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the six X's in place, so the test needs write access to /run.
    char dir[] = "/run/dns-manager-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    store_ = std::make_shared<platform::FileDynamicStore>(dir_ + "/store.plist");
    manager_ = std::make_shared<DnsManager>(std::make_shared<SystemConfiguration>(store_));
  }
  // Removes the whole temporary folder, store file included.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string dir_;
  std::shared_ptr<platform::FileDynamicStore> store_;
  std::shared_ptr<DnsManager> manager_;
};

TEST_F(DnsManagerTest, OnlyDictionariesAreDnsSettings) {
  // Only a dictionary counts as DNS settings, even an empty one; any other stored type reads as no
  // settings.
  static const struct {
    const char* name;
    std::optional<PlistValue> stored;
    bool present;
  } kCases[] = {
      {"nothing", std::nullopt, false},
      {"array", PlistValue(PlistValue::Array{PlistValue("1.1.1.1")}), false},
      {"string", PlistValue("1.1.1.1"), false},
      {"number", PlistValue(4), false},
      {"empty dictionary", PlistValue(PlistValue::Dictionary{}), true},
  };
  for (const auto& c : kCases) {
    // Each case starts from an absent key, so a value stored by one case cannot leak into the
    // next.
    store_->removeValue("State:/Network/Global/DNS");
    if (c.stored) store_->setValue("State:/Network/Global/DNS", *c.stored);
    EXPECT_EQ(manager_->getGlobalDns() != nullptr, c.present) << c.name;
  }
}

TEST_F(DnsManagerTest, PrimaryServiceIdIsAStringUnderPrimaryService) {
  // The ID is returned only when PrimaryService is a string, and then exactly as stored: an empty
  // string, or one with spaces and path parts, comes back unchanged.
  static const struct {
    const char* name;
    std::optional<PlistValue> ipv4;
    std::optional<std::string> serviceId;
  } kCases[] = {
      {"no entry", std::nullopt, std::nullopt},
      {"not a dictionary", PlistValue("ABC"), std::nullopt},
      {"no PrimaryService", PlistValue(PlistValue::Dictionary{{"Router", PlistValue("10.0.0.1")}}),
       std::nullopt},
      {"a number", PlistValue(PlistValue::Dictionary{{"PrimaryService", PlistValue(7)}}), std::nullopt},
      {"empty string", PlistValue(PlistValue::Dictionary{{"PrimaryService", PlistValue("")}}), ""},
      {"kept unchanged", PlistValue(PlistValue::Dictionary{{"PrimaryService", PlistValue(" a/../b ")}}),
       " a/../b "},
  };
  for (const auto& c : kCases) {
    store_->removeValue("State:/Network/Global/IPv4");
    if (c.ipv4) store_->setValue("State:/Network/Global/IPv4", *c.ipv4);
    EXPECT_EQ(manager_->getPrimaryServiceId(), c.serviceId) << c.name;
  }
}

TEST_F(DnsManagerTest, KeysAndRoundTripKeepEveryKey) {
  // Includes nested and non-string values, such as a dictionary holding a real and a boolean and
  // an array holding an empty string; all must survive unchanged.
  const PlistValue::Dictionary dict = {
      {"ServerAddresses", PlistValue::stringArray({"192.168.1.1"})},
      {"DomainName", PlistValue("home.lan")},
      {"SearchDomains", PlistValue::stringArray({"a.lan", "b.lan"})},
      {"SupplementalMatchDomains", PlistValue::stringArray({""})},
      {"Options", PlistValue(PlistValue::Dictionary{{"x", PlistValue(1.5)}, {"y", PlistValue(false)}})},
  };
  store_->setValue("State:/Network/Service/S1/DNS", PlistValue(dict));
  // A different dictionary under the Setup key shows that the State and Setup readers use separate
  // keys.
  store_->setValue("Setup:/Network/Service/S1/DNS", PlistValue(PlistValue::Dictionary{{"n", PlistValue(1)}}));
  auto state = manager_->getInterfaceDnsState("S1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->config, dict);
  EXPECT_EQ(manager_->getInterfaceDnsSetup("S1")->config, (PlistValue::Dictionary{{"n", PlistValue(1)}}));

  manager_->setInterfaceDnsSetup("S1", *state);
  manager_->setGlobalDns(*state);
  // A service ID containing a slash goes into the key as it is, giving
  // State:/Network/Service/S/2/DNS.
  manager_->setInterfaceDnsState("S/2", *state);
  EXPECT_EQ(store_->copyValue("Setup:/Network/Service/S1/DNS"), PlistValue(dict));
  EXPECT_EQ(store_->copyValue("State:/Network/Global/DNS"), PlistValue(dict));
  EXPECT_EQ(store_->copyValue("State:/Network/Service/S/2/DNS"), PlistValue(dict));
}

TEST(DnsSettings, WritersStoreOrRemoveTheirKey) {
  DnsSettings settings;
  // Duplicate addresses are stored twice, not merged, and a nullopt argument leaves its key
  // absent.
  settings.setServerAddresses(std::vector<std::string>{"10.8.0.1", "10.8.0.1"});
  settings.setMetaData(PlistValue::Dictionary{{"k", PlistValue(true)}});
  settings.setDomainName(std::nullopt);
  settings.setSearchDomains(std::nullopt);
  EXPECT_EQ(settings.config,
            (PlistValue::Dictionary{{"ServerAddresses", PlistValue::stringArray({"10.8.0.1", "10.8.0.1"})},
                                    {"MetaData", PlistValue::Dictionary{{"k", PlistValue(true)}}}}));

  // An empty list still stores the key, as an empty array; only nullopt removes it.
  settings.setServerAddresses(std::vector<std::string>{});
  EXPECT_EQ(settings.config.at("ServerAddresses"), PlistValue(PlistValue::Array{}));
  settings.setServerAddresses(std::nullopt);
  EXPECT_EQ(settings.config.count("ServerAddresses"), 0u);

  settings.setDomainName("corp.example");
  settings.setSearchDomains(std::vector<std::string>{"corp.example"});
  EXPECT_EQ(settings.config.at("DomainName"), PlistValue("corp.example"));
  EXPECT_EQ(settings.config.at("SearchDomains"), PlistValue::stringArray({"corp.example"}));

  EXPECT_EQ(settings.metaData(), (PlistValue::Dictionary{{"k", PlistValue(true)}}));
  // metaData() gives no value when MetaData is missing or is not a dictionary.
  settings.config["MetaData"] = PlistValue("not a dictionary");
  EXPECT_FALSE(settings.metaData());
  EXPECT_FALSE(DnsSettings().metaData());
}

}  // namespace
