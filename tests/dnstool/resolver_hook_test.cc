// The built ResolverHook, run as OpenVPN runs it, against a store file of its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/dynamic_store/file_dynamic_store.h"
#include "platform/text/text.h"
#include "tests/support/child_process.h"
#include "tests/support/lock_holder.h"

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

// Names and, for regular files, contents of a folder's entries; never opens anything else.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    lstat((dir + "/" + name).c_str(), &st);
    entries[name] = S_ISREG(st.st_mode) ? readFile(dir + "/" + name)
                                        : "mode " + std::to_string(st.st_mode);
  }
  if (d) closedir(d);
  return entries;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ResolverHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/run/resolver-hook-XXXXXX";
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
  std::unique_ptr<test_support::ChildProcess> start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const std::vector<std::string>& env,
                                                    const std::string& outputPath) {
    std::remove(outputPath.c_str());
    test_support::ChildProcess::Options options;
    options.arguments = concat({program}, args);
    options.environment = concat({"DYNAMIC_STORE_FILE=" + path_}, env);
    options.exactEnvironment = true;
    options.outputFile = outputPath;
    return std::make_unique<test_support::ChildProcess>(options);
  }

  // Waits up to thirty seconds (a hung tool, not a slow one); it must exit 0. Gives what it
  // printed.
  std::string finishPrinting(const std::unique_ptr<test_support::ChildProcess>& tool,
                             const std::string& outputPath) {
    const auto status = tool->waitForExit(std::chrono::seconds(30));
    EXPECT_TRUE(status) << "ResolverHook did not end in time";
    if (status) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    const std::string output = readFile(outputPath);
    std::remove(outputPath.c_str());
    return output;
  }

  // The same for one of many runs at once: it does its work (true) or, on a machine too busy for
  // all of them to pass within the lock's bound, gives up, says so and changes nothing (false).
  bool finishWorkedOrGaveUpOnTheLock(const std::unique_ptr<test_support::ChildProcess>& tool,
                                     const std::string& outputPath) {
    const std::string said = finishPrinting(tool, outputPath);
    if (said.empty()) return true;
    EXPECT_NE(said.find("lock file dynamic-store.plist.lock not had within 3000 ms; left as it was"),
              std::string::npos)
        << said;
    return false;
  }

  // The same for a run that must print nothing.
  void finish(const std::unique_ptr<test_support::ChildProcess>& tool,
              const std::string& outputPath) {
    EXPECT_EQ(finishPrinting(tool, outputPath), "");
  }

  void run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           const std::string& program = RESOLVERHOOK_PATH) {
    const std::string output = dir_ + "/output";
    finish(start(program, args, env, output), output);
  }

  // A run that the store keeps from its work: it says so in one line naming the store and why.
  void runSayingWhy(const std::vector<std::string>& args, const std::string& why,
                    const std::vector<std::string>& env = {}) {
    const std::string output = "/tmp/resolver-hook-output-" + std::to_string(getpid());
    const std::string line = finishPrinting(start(RESOLVERHOOK_PATH, args, env, output), output);
    const std::string expected = "ResolverHook " + args[0] + ": store " + path_ + ": ";
    EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
    EXPECT_NE(line.find(why), std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.back(), '\n');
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
      {"State entry only", {{kIpv4, kIpv4Entry}, {kState, kStateEntry}},
       {{"set", "dns=10.8.0.1"}, {"restore"}}},
      {"State entry only, set twice", {{kIpv4, kIpv4Entry}, {kState, kStateEntry}},
       {{"set", "dns=10.8.0.1"}, {"set", "dns=10.8.0.2"}, {"restore"}}},
      {"State and global entries", {{kIpv4, kIpv4Entry}, {kState, kStateEntry}, {kGlobal, kGlobalEntry}},
       {{"set", "dns=10.8.0.1"}, {"restore"}}},
      {"State and global entries, set twice",
       {{kIpv4, kIpv4Entry}, {kState, kStateEntry}, {kGlobal, kGlobalEntry}},
       {{"set", "dns=10.8.0.1"}, {"set", "dns=10.8.0.2"}, {"restore"}}},
      {"Setup entry only", {{kIpv4, kIpv4Entry}, {kSetup, kSetupEntry}},
       {{"set", "dns=10.8.0.1"}, {"set", "dns=10.8.0.2"}, {"restore"}}},
      {"no DNS entries, no primary service", {{"Other", PlistValue("x")}},
       {{"set", "dns=10.8.0.1"}, {"set", "dns=10.8.0.2"}, {"restore"}}},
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
  std::vector<std::pair<std::unique_ptr<test_support::ChildProcess>, std::string>> tools;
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
  int worked = 0;
  for (const auto& [tool, output] : tools) worked += finishWorkedOrGaveUpOnTheLock(tool, output);
  EXPECT_GT(worked, 0);

  Dict after = content();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(after["Other/" + std::to_string(i)], PlistValue(i));
  EXPECT_EQ(after[std::string(kRecord) + "/GlobalDNSBackup"], kGlobalEntry);
  EXPECT_EQ(after[std::string(kRecord) + "/InterfaceDNSBackup"], kStateEntry);
  EXPECT_EQ(after[std::string(kRecord) + "/InterfaceManualDNSBackup"], kSetupEntry);

  run({"restore"});
  EXPECT_EQ(readFile(path_), original);
}

// Stores written by another property-list writer, holding values this tool cannot write back
// exactly: the tool changes nothing at all, and the file is never moved aside; it says why.
TEST_F(ResolverHookTest, StoreItCannotWriteBackIsLeftAsItIs) {
  static const char* const kCases[] = {
      "'State:/Network/Service/S/DNS': {'DomainName': 'a\\x00b'}",
      "'State:/Network/Service/S/DNS': {'When': datetime.datetime(1900, 1, 1)}",
      "'Other': 2**64 - 1",
  };
  std::string script = "import datetime, plistlib\n";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    script += "plistlib.dump({'State:/Network/Global/IPv4': {'PrimaryService': 'S'}, " +
              std::string(kCases[i]) + "}, open('" + dir_ + "/sample" + std::to_string(i) +
              "', 'wb'), fmt=plistlib.FMT_BINARY)\n";
  }
  std::ofstream(dir_ + "/samples.py") << script;
  ASSERT_EQ(std::system(("python3 '" + dir_ + "/samples.py'").c_str()), 0);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i]);
    const std::string original = readFile(dir_ + "/sample" + std::to_string(i));
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << original;
    const auto before = snapshot(dir_);
    const std::string why = "file holds a value this program cannot write back exactly";
    runSayingWhy({"set", "dns=10.8.0.1"}, why);
    runSayingWhy({"restore"}, why);
    auto after = snapshot(dir_);
    after.erase("dynamic-store.plist.lock");
    EXPECT_EQ(after, before);
    std::remove((path_ + ".lock").c_str());
  }
}

// Runs killed at random points, then one clean "restore": the originals are back, the file
// always parses and no temporary copy is left.
TEST_F(ResolverHookTest, KilledRunsLoseNothing) {
  const std::string original = seed(kFullSystem);
  // Cuts are spread over the later part of a run as this machine runs it now: the first half is
  // mostly the program starting, before it touches the store.
  const auto begin = std::chrono::steady_clock::now();
  run(concat({"set", "dns=10.8.0.1"}, kOpenVpnArgs));
  run(concat({"restore"}, kOpenVpnArgs));
  const auto runLength = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - begin) / 2;
  ASSERT_EQ(readFile(path_), original);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delayMicroseconds(runLength.count() / 2,
                                                        runLength.count() * 6 / 5);
  // Bounded in count and, on a very slow machine, in time.
  constexpr int kRuns = 30;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < kRuns && (i < 5 || std::chrono::steady_clock::now() < stop); ++i) {
    const std::vector<std::string> args =
        i % 2 == 0 ? concat({"set", "dns=10.8.0." + std::to_string(i)}, kOpenVpnArgs)
                   : concat({"restore"}, kOpenVpnArgs);
    const auto tool = start(RESOLVERHOOK_PATH, args, {}, dir_ + "/output");
    // The delay is the test's input (where the run is cut), not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
    tool->signal(SIGKILL);
    ASSERT_TRUE(tool->waitForExit(std::chrono::seconds(30))) << "run " << i;
    const auto value = PlistValue::fromBytes(readFile(path_));
    ASSERT_TRUE(value && value->asDictionary()) << "run " << i;
  }
  run({"restore"});
  EXPECT_EQ(readFile(path_), original);
  std::remove((dir_ + "/output").c_str());
  run(concat({"restore"}, kOpenVpnArgs));
  EXPECT_EQ(readFile(path_), original);
  std::set<std::string> names;
  for (const auto& [name, content] : snapshot(dir_)) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"dynamic-store.plist", "dynamic-store.plist.lock"}));
}

// Many "set" and "restore" runs at once are serialised: when the last run is a "restore", the
// system's entries are the originals again.
TEST_F(ResolverHookTest, ConcurrentSetsAndRestoresEndWithTheOriginals) {
  const std::string original = seed(kFullSystem);
  constexpr int kTools = 40;
  std::vector<std::pair<std::unique_ptr<test_support::ChildProcess>, std::string>> tools;
  for (int i = 0; i < kTools; ++i) {
    const std::string output = dir_ + "/output" + std::to_string(i);
    const std::vector<std::string> args =
        i % 2 == 0 ? std::vector<std::string>{"set", "dns=10.8." + std::to_string(i) + ".1"}
                   : std::vector<std::string>{"restore"};
    tools.emplace_back(start(RESOLVERHOOK_PATH, concat(args, kOpenVpnArgs), {}, output), output);
  }
  int worked = 0;
  for (const auto& [tool, output] : tools) worked += finishWorkedOrGaveUpOnTheLock(tool, output);
  EXPECT_GT(worked, 0);
  run({"restore"});
  EXPECT_EQ(readFile(path_), original);
}

// The lock held by another run (here one that took it as root and then became another user):
// the run gives up within the bound, changes nothing and says why; once the lock is free the
// next run works.
TEST_F(ResolverHookTest, LockHeldByAnotherRunDelaysARunOnlyWithinTheBound) {
  const std::string original = seed(kFullSystem);
  int held[2], release[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(held[0]);
    close(release[1]);
    const int fd = open((path_ + ".lock").c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    char c = 1;
    if (write(held[1], &c, 1) != 1) _exit(1);
    read(release[0], &c, 1);
    _exit(0);
  }
  close(held[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);

  const auto begin = std::chrono::steady_clock::now();
  runSayingWhy(concat({"set", "dns=10.8.0.1"}, kOpenVpnArgs),
               "lock file dynamic-store.plist.lock not had within 3000 ms; left as it was");
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  // Generous beyond the bound for a loaded machine; a run that waited for the lock without a bound
  // would not end at all.
  EXPECT_LT(elapsed, platform::FileDynamicStore::kLockWait + std::chrono::seconds(15));
  EXPECT_EQ(readFile(path_), original);

  close(release[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(held[0]);
  run(concat({"set", "dns=10.8.0.1"}, kOpenVpnArgs));
  EXPECT_EQ(content()[kGlobal], tunnelEntry({"10.8.0.1"}));
}

// Files planted where another user could change them: the tool leaves everything as it is,
// copies nothing anywhere, does not hang, and says why.
TEST_F(ResolverHookTest, StoreAnotherUserCouldChangeIsNotUsed) {
  static const struct {
    const char* name;
    const char* setup;  // shell command run in the folder after seeding the store
    const char* why;
  } kCases[] = {
      {"FIFO at the store path", "rm dynamic-store.plist && mkfifo dynamic-store.plist",
       "file not trusted: not a regular file"},
      {"symlink to a root-only file",
       "echo secret > secret && chmod 600 secret && rm dynamic-store.plist && "
       "ln -s secret dynamic-store.plist",
       "file cannot be opened"},
      {"store owned by nobody", "chown nobody dynamic-store.plist",
       "file not trusted: owned by uid"},
      {"store writable by others", "chmod 666 dynamic-store.plist",
       "file not trusted: writable by others"},
      {"folder writable by others", "chmod 777 .", "folder not trusted"},
      // There another user could take the pending file's or the lock file's name first.
      {"sticky folder others can write, a pending name taken by nobody",
       "chmod 1777 . && touch dynamic-store.plist.new && chown nobody dynamic-store.plist.new",
       "the folder: writable by others (sticky or not)"},
      {"folder owned by nobody", "chown nobody .", "folder not trusted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("chown root '" + dir_ + "' && chmod 700 '" + dir_ + "' && rm -f '" +
                           dir_ + "'/*").c_str()), 0);
    seed({{kIpv4, kIpv4Entry}, {kGlobal, kGlobalEntry}, {kState, kStateEntry}});
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.setup).c_str()), 0);
    const auto before = snapshot(dir_);
    runSayingWhy(concat({"set", "dns=10.8.0.1"}, kOpenVpnArgs), c.why);
    runSayingWhy(concat({"restore"}, kOpenVpnArgs), c.why);
    EXPECT_EQ(snapshot(dir_), before);
  }
}

// With the store in a root-only folder, names planted beside it where the tool could put its
// new content or a new lock file (the names earlier versions used: a fixed one, one from the
// process number) stop no run, whatever they are.
TEST_F(ResolverHookTest, NamesPlantedBesideTheStoreStopNoRun) {
  const std::string original = seed(kFullSystem);
  std::ifstream lastPid("/proc/sys/kernel/ns_last_pid");
  int next = 0;
  ASSERT_TRUE(lastPid >> next);
  std::string plant = "cd \"$0\" && mkdir dynamic-store.plist.new && touch dynamic-store.plist.new/x"
                      " && mkfifo dynamic-store.plist.new-0123456789abcdef";
  // The process numbers the next runs may get, each with the first counts.
  for (int pid = next + 1; pid <= next + 64; ++pid)
    for (int n = 0; n < 4; ++n)
      plant += " && mkdir dynamic-store.plist.lock.new-" + std::to_string(pid) + "-" +
               std::to_string(n);
  ASSERT_EQ(test_support::runProgram({"/bin/sh", "-c", plant, dir_}), 0);
  for (const auto& args : {concat({"set", "dns=10.8.0.1"}, kOpenVpnArgs),
                           concat({"restore"}, kOpenVpnArgs)}) {
    SCOPED_TRACE(args[0]);
    // Open to others, so the run swaps a new lock file in.
    ASSERT_EQ(chmod((path_ + ".lock").c_str(), 0644), 0);
    run(args);
    if (args[0] == "set") {
      EXPECT_EQ(content()[kGlobal], tunnelEntry({"10.8.0.1"}));
    }
  }
  EXPECT_EQ(readFile(path_), original);
}

// A store that can be read but not written (here the run may write no file byte): the run
// changes nothing and says why on standard error.
TEST_F(ResolverHookTest, StoreThatCannotBeWrittenIsTold) {
  const std::string original = seed(kFullSystem);
  for (const auto& args : {concat({"set", "dns=10.8.0.1"}, kOpenVpnArgs),
                           concat({"restore"}, kOpenVpnArgs)}) {
    SCOPED_TRACE(args[0]);
    const std::string before = readFile(path_);
    // A write past the file size limit fails with EFBIG once SIGXFSZ is ignored; what the run
    // says goes to a pipe, which the limit does not cover.
    test_support::ChildProcess::Options options;
    options.arguments = concat(
        {"/bin/sh", "-c", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\"", RESOLVERHOOK_PATH},
        args);
    options.environment = {"DYNAMIC_STORE_FILE=" + path_};
    options.exactEnvironment = true;
    test_support::ChildProcess tool(options);
    const std::string line = tool.readAll(std::chrono::seconds(30));
    const auto status = tool.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(line, "ResolverHook " + args[0] + ": store " + path_ +
                        ": cannot be written: File too large; left as it was\n");
    EXPECT_EQ(readFile(path_), before);
    // The restore must find something to write back.
    if (args[0] == "set") {
      run(args);
      ASSERT_NE(readFile(path_), original);
    }
  }
  run(concat({"restore"}, kOpenVpnArgs));
  EXPECT_EQ(readFile(path_), original);
  std::set<std::string> names;
  for (const auto& [name, content] : snapshot(dir_)) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"dynamic-store.plist", "dynamic-store.plist.lock"}));
}

// A lock file that another user can open, and holds: "set" and "restore" do their work all the
// same, silently, on a private lock file that takes its place.
TEST_F(ResolverHookTest, LockFileAnotherUserHoldsStopsNothing) {
  constexpr uid_t kNobody = 65534;
  static const struct {
    const char* name;
    const char* setup;  // shell command run in the folder after seeding the store
  } kCases[] = {
      {"readable by others", "chmod 644 dynamic-store.plist.lock"},
      {"owned by nobody", "chown nobody dynamic-store.plist.lock"},
      {"FIFO others can open",
       "rm dynamic-store.plist.lock && mkfifo -m 644 dynamic-store.plist.lock"},
  };
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // nobody may reach the lock file
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::remove((path_ + ".lock").c_str());
    const std::string original = seed(kFullSystem);
    ASSERT_EQ(std::system(("cd '" + dir_ + "' && " + c.setup).c_str()), 0);
    test_support::LockHolder holder(path_ + ".lock", kNobody);
    ASSERT_TRUE(holder.holding());

    run(concat({"set", "dns=10.8.0.1"}, kOpenVpnArgs));
    EXPECT_EQ(content()[kGlobal], tunnelEntry({"10.8.0.1"}));
    run(concat({"restore"}, kOpenVpnArgs));
    EXPECT_EQ(readFile(path_), original);
    EXPECT_TRUE(holder.stillRunning());
    struct stat st;
    ASSERT_EQ(lstat((path_ + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0600);
  }
}

// What the store says reaches standard error (not standard output) as one line of well-formed
// text, whatever the store's path holds; a store that did not parse is told too.
TEST_F(ResolverHookTest, StoreProblemIsOneEscapedLineOnStandardError) {
  std::ofstream(path_, std::ios::binary) << "not a property list";
  runSayingWhy({"restore"}, "did not parse; read as empty");
  EXPECT_EQ(readFile(path_), "not a property list");
  runSayingWhy({"set", "dns=10.8.0.1"},
               "did not parse; moved aside to dynamic-store.plist.corrupt-");
  EXPECT_EQ(content()[kGlobal], tunnelEntry({"10.8.0.1"}));

  const std::string stored = path_;
  path_ = dir_ + "/new\nline \xFF\x1B[1A/store.plist";
  const std::string output = dir_ + "/output";
  const std::string line =
      finishPrinting(start(RESOLVERHOOK_PATH, {"set", "dns=10.8.0.1"}, {}, output), output);
  const std::string escaped = dir_ + "/new\\nline \\xFF\\x1B[1A/store.plist";
  EXPECT_EQ(line.rfind("ResolverHook set: store " + escaped + ": ", 0), 0u) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_TRUE(platform::text::decodeUtf8(line).has_value());

  test_support::ChildProcess::Options options;
  options.arguments = {RESOLVERHOOK_PATH, "set", "dns=10.8.0.1"};
  options.environment = {"DYNAMIC_STORE_FILE=" + path_};
  options.exactEnvironment = true;
  options.outputFile = output;
  options.inheritErrors = true;
  EXPECT_EQ(finishPrinting(std::make_unique<test_support::ChildProcess>(options), output), "");
  path_ = stored;
}

}  // namespace
