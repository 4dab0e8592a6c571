// The built ResolverHook, run as OpenVPN runs it, against a store file of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/dynamic_store/file_dynamic_store.h"

using platform::PlistValue;
using Dict = PlistValue::Dictionary;

namespace {

constexpr char kId[] = "com.quillon.Quillon.ResolverHook";
constexpr char kIpv4[] = "State:/Network/Global/IPv4";
constexpr char kGlobal[] = "State:/Network/Global/DNS";
constexpr char kState[] = "State:/Network/Service/0A1B-SVC/DNS";
constexpr char kSetup[] = "Setup:/Network/Service/0A1B-SVC/DNS";
constexpr char kRecord[] = "State:/Network/com.quillon.Quillon.ResolverHook";

const PlistValue kIpv4Entry(Dict{{"PrimaryService", PlistValue("0A1B-SVC")}});
const PlistValue kGlobalEntry(Dict{{"ServerAddresses", PlistValue::stringArray({"192.168.1.1"})},
                                   {"DomainName", PlistValue("home.lan")},
                                   {"SearchDomains", PlistValue::stringArray({"home.lan", "lan"})}});
const PlistValue kStateEntry(Dict{{"ServerAddresses", PlistValue::stringArray({"192.168.1.1"})},
                                  {"DomainName", PlistValue("home.lan")}});
const PlistValue kSetupEntry(Dict{{"ServerAddresses", PlistValue::stringArray({"1.1.1.1", "9.9.9.9"})}});

const std::vector<std::string> kOpenVpnArgs = {"tun0", "1500", "0", "10.8.0.2", "255.255.255.0", "init"};

PlistValue tunnelEntry(const std::vector<std::string>& servers) {
  return PlistValue(Dict{{"ServerAddresses", PlistValue::stringArray(servers)},
                         {"MetaData", Dict{{kId, PlistValue(true)}}}});
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ResolverHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/resolver-hook-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/dynamic-store.plist";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Seeds the store file and gives its bytes.
  std::string seed(const Dict& entries) {
    std::remove(path_.c_str());
    platform::FileDynamicStore store(path_);
    for (const auto& [key, value] : entries) EXPECT_TRUE(store.setValue(key, value));
    return readFile(path_);
  }

  Dict content() {
    auto value = PlistValue::fromBytes(readFile(path_));
    return value && value->asDictionary() ? *value->asDictionary() : Dict{};
  }

  // Starts the tool with exactly these arguments and environment (plus the store's path); its
  // standard output and error go to a file of their own.
  pid_t start(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::string& outputPath) {
    std::vector<std::string> environment = concat({"DYNAMIC_STORE_FILE=" + path_}, env);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // Waits up to ten seconds; the tool must exit 0 and print nothing.
  void finish(pid_t pid, const std::string& outputPath) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "ResolverHook did not end in time";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(readFile(outputPath), "");
  }

  void run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           const std::string& program = RESOLVERHOOK_PATH) {
    const std::string output = dir_ + "/output";
    finish(start(program, args, env, output), output);
  }

  std::string dir_;
  std::string path_;
};

const Dict kFullSystem = {{kIpv4, kIpv4Entry}, {kGlobal, kGlobalEntry}, {kState, kStateEntry},
                          {kSetup, kSetupEntry}, {"Setup:/Network/Global/IPv4", PlistValue(Dict{})}};

TEST_F(ResolverHookTest, SetAndRestoreAsOpenVpnRunsThem) {
  const std::string original = seed(kFullSystem);
  run(concat({"set", "dns=10.8.0.1,10.8.0.2"}, kOpenVpnArgs),
      {"foreign_option_1=dhcp-option DNS 10.9.9.9", "dev=tun0"});
  Dict after = content();
  for (const char* key : {kGlobal, kState, kSetup}) {
    EXPECT_EQ(after[key], tunnelEntry({"10.8.0.1", "10.8.0.2"})) << key;
  }
  EXPECT_EQ(after[kRecord], PlistValue(Dict{{"MetaData", Dict{{"PrimaryServiceId", PlistValue("0A1B-SVC")}}}}));
  EXPECT_EQ(after[std::string(kRecord) + "/GlobalDNSBackup"], kGlobalEntry);
  EXPECT_EQ(after[std::string(kRecord) + "/InterfaceDNSBackup"], kStateEntry);
  EXPECT_EQ(after[std::string(kRecord) + "/InterfaceManualDNSBackup"], kSetupEntry);

  run(concat({"restore"}, kOpenVpnArgs));
  EXPECT_EQ(readFile(path_), original);
}

// An interrupted tunnel (no "restore"), missing entries, and repeated runs all end with the
// system's entries as they were and nothing of the tool's left.
TEST_F(ResolverHookTest, RestoreLeavesTheSystemAsItWas) {
  static const struct {
    const char* name;
    Dict seed;
    std::vector<std::vector<std::string>> runs;
  } kCases[] = {
      {"set, set, restore", kFullSystem,
       {{"set", "dns=10.8.0.1"}, {"set", "dns=10.8.0.7,10.8.0.8"}, {"restore"}}},
      {"no global entry", {{kIpv4, kIpv4Entry}, {kState, kStateEntry}, {kSetup, kSetupEntry}},
       {{"set", "dns=10.8.0.1"}, {"restore"}}},
      {"Setup entry but no State entry", {{kIpv4, kIpv4Entry}, {kGlobal, kGlobalEntry}, {kSetup, kSetupEntry}},
       {{"set", "dns=10.8.0.1"}, {"restore"}}},
      {"no entries but the primary service", {{kIpv4, kIpv4Entry}},
       {{"set", "dns=10.8.0.1"}, {"set", "dns=10.8.0.2"}, {"restore"}}},
      {"no primary service", {{kGlobal, kGlobalEntry}}, {{"set", "dns=10.8.0.1"}, {"restore"}}},
      {"restore twice", kFullSystem, {{"set", "dns=10.8.0.1"}, {"restore"}, {"restore"}}},
      {"restore without set", kFullSystem, {{"restore"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string original = seed(c.seed);
    for (const auto& args : c.runs) run(concat(args, kOpenVpnArgs));
    EXPECT_EQ(content(), c.seed);
    EXPECT_EQ(readFile(path_), original);
  }
}

TEST_F(ResolverHookTest, ServersComeFromTheCommandLineThenThePushedOptions) {
  static const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::vector<std::string>> servers;  // absent: the store is left alone
  } kCases[] = {
      {"no arguments", {}, {}, std::nullopt},
      {"SET in capitals", {"SET", "dns=10.8.0.1"}, {}, std::nullopt},
      {"Restore in capitals", {"Restore"}, {}, std::nullopt},
      {"other word", {"sets", "dns=10.8.0.1"}, {}, std::nullopt},
      {"trailing blank", {"set ", "dns=10.8.0.1"}, {}, std::nullopt},
      {"set last, nothing pushed", {"set"}, {"foreign_option_1=dhcp-option DOMAIN x"}, std::nullopt},
      {"IPv6 only", {"set", "dns=fd00::53"}, {}, std::nullopt},
      {"empty list, pushed server", {"set", "dns="}, {"foreign_option_1=dhcp-option DNS 10.8.0.1"},
       std::vector<std::string>{"10.8.0.1"}},
      {"command line wins", {"set", "dns=10.8.0.5"},
       {"foreign_option_1=dhcp-option DNS 10.8.0.1", "foreign_option_2=dhcp-option DNS 10.8.0.2"},
       std::vector<std::string>{"10.8.0.5"}},
      {"later empty dns= clears, environment order",
       {"set", "dns=10.8.0.5", "dns="},
       {"foreign_option_2=dhcp-option DNS 10.8.0.2", "PATH=/usr/bin",
        "foreign_option_1=dhcp-option DNS 10.8.0.1 extra"},
       std::vector<std::string>{"10.8.0.2", "10.8.0.1 extra"}},
      {"ill-formed bytes in an argument", {"set", "\xff" "dns=10.8.0.1\xc3"}, {},
       std::vector<std::string>{"10.8.0.1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string original = seed({{kGlobal, kGlobalEntry}});
    run(c.args.empty() ? c.args : concat(c.args, kOpenVpnArgs), c.env);
    if (!c.servers) {
      EXPECT_EQ(readFile(path_), original);
    } else {
      EXPECT_EQ(content()[kGlobal], tunnelEntry(*c.servers));
    }
  }
}

TEST_F(ResolverHookTest, WithoutBundleIdentifierDoesNothing) {
  const std::string original = seed(kFullSystem);
  run({"set", "dns=10.8.0.1"}, {}, RESOLVERHOOK_WITHOUT_INFO_PATH);
  run({"restore"}, {}, RESOLVERHOOK_WITHOUT_INFO_PATH);
  EXPECT_EQ(readFile(path_), original);
}

// Several tunnels' tools at once: the file always parses, no unrelated entry is lost, and the
// originals survive in the backups for the one "restore" that follows.
TEST_F(ResolverHookTest, ToolsRunningAtOnceLoseNothing) {
  Dict system = kFullSystem;
  for (int i = 0; i < 20; ++i) system["Other/" + std::to_string(i)] = PlistValue(i);
  const std::string original = seed(system);

  constexpr int kTools = 16;
  std::vector<std::pair<pid_t, std::string>> tools;
  for (int i = 0; i < kTools; ++i) {
    const std::string output = dir_ + "/output" + std::to_string(i);
    tools.emplace_back(start(RESOLVERHOOK_PATH,
                             concat({"set", "dns=10.8." + std::to_string(i) + ".1"}, kOpenVpnArgs), {},
                             output),
                       output);
  }
  for (int polls = 0; polls < 200; ++polls) {
    const std::string bytes = readFile(path_);
    auto value = PlistValue::fromBytes(bytes);
    ASSERT_TRUE(value && value->asDictionary()) << "the store file did not parse";
  }
  for (const auto& [pid, output] : tools) finish(pid, output);

  Dict after = content();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(after["Other/" + std::to_string(i)], PlistValue(i));
  EXPECT_EQ(after[std::string(kRecord) + "/GlobalDNSBackup"], kGlobalEntry);
  EXPECT_EQ(after[std::string(kRecord) + "/InterfaceDNSBackup"], kStateEntry);
  EXPECT_EQ(after[std::string(kRecord) + "/InterfaceManualDNSBackup"], kSetupEntry);

  run({"restore"});
  EXPECT_EQ(readFile(path_), original);
}

}  // namespace
