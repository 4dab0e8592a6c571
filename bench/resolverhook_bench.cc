// ResolverHook start to end, as OpenVPN runs it: "set dns=..." and "restore", each with OpenVPN's
// usual trailing arguments and environment, against a seeded store file; beside the empty
// program. Runs are interleaved (empty, set, restore), so the store is back to its seed before
// every "set". Usage: bench_resolverhook [runs]

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/samples.h"
#include "platform/plist/plist_value.h"

extern char** environ;

namespace {

using platform::PlistValue;

double runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", args[0], status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

PlistValue seed() {
  return PlistValue(PlistValue::Dictionary{
      {"State:/Network/Global/IPv4",
       PlistValue(PlistValue::Dictionary{{"PrimaryService", PlistValue("8D2E7F10")}})},
      {"State:/Network/Global/DNS",
       PlistValue(PlistValue::Dictionary{{"ServerAddresses", PlistValue::stringArray({"192.168.1.1"})},
                                         {"DomainName", PlistValue("lan")}})},
      {"State:/Network/Service/8D2E7F10/DNS",
       PlistValue(PlistValue::Dictionary{{"ServerAddresses", PlistValue::stringArray({"192.168.1.1"})}})},
      {"Setup:/Network/Service/8D2E7F10/DNS",
       PlistValue(PlistValue::Dictionary{{"ServerAddresses", PlistValue::stringArray({"9.9.9.9"})},
                                         {"SearchDomains", PlistValue::stringArray({"corp.example"})}})},
  });
}

std::optional<PlistValue> readStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return PlistValue::fromBytes(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  // The store lives in /run, a root-only tmpfs on a stock system. The tool refuses a folder
  // others can write (so /dev/shm too): as root, a private tmpfs is mounted over a fresh folder
  // of /run in a mount namespace of this process's own, which the runs share.
  const std::filesystem::path folder = "/run/bench-resolverhook-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  std::string note;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("bench", folder.c_str(), "tmpfs", 0, "mode=0755,size=16m") != 0)
    note = "store not on tmpfs (needs root)";
  const std::string store = (folder / "dynamic-store.plist").string();
  {
    std::ofstream out(store, std::ios::binary);
    out << seed().toBinary();
  }

  // OpenVPN's environment for an up/down script, in short.
  const std::vector<std::string> env = {
      "DYNAMIC_STORE_FILE=" + store, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "dev=tun0",
      "dev_type=tun", "tun_mtu=1500", "link_mtu=1552", "script_type=up", "verb=3",
      "ifconfig_local=10.8.0.6", "ifconfig_netmask=255.255.255.0", "ifconfig_remote=10.8.0.5",
      "remote_1=203.0.113.5", "remote_port_1=1194", "proto_1=udp", "common_name=server",
      "foreign_option_1=dhcp-option DNS 10.8.0.1", "foreign_option_2=dhcp-option DOMAIN vpn.example",
      "foreign_option_3=redirect-gateway def1", "daemon=0", "daemon_log_redirect=0"};
  const std::vector<std::string> trailing = {"tun0", "1500", "1552", "10.8.0.6", "255.255.255.0", "init"};
  std::vector<std::string> set = {RESOLVERHOOK_PATH, "set", "dns=10.8.0.1,10.8.0.2"};
  std::vector<std::string> restore = {RESOLVERHOOK_PATH, "restore"};
  set.insert(set.end(), trailing.begin(), trailing.end());
  restore.insert(restore.end(), trailing.begin(), trailing.end());
  const std::vector<std::string> empty = {EMPTY_PROGRAM_PATH};

  // One checked round first: the tool must really do its work, else the timing means nothing.
  runOnce(set, env);
  const auto during = readStore(store);
  const auto* global = during && during->asDictionary() ? &during->asDictionary()->at("State:/Network/Global/DNS") : nullptr;
  if (!global || !global->asDictionary() || !global->asDictionary()->count("ServerAddresses") ||
      global->asDictionary()->at("ServerAddresses") != PlistValue::stringArray({"10.8.0.1", "10.8.0.2"}))
    note += note.empty() ? "set did not install the servers" : "; set did not install the servers";
  runOnce(restore, env);
  if (readStore(store) != seed()) note += note.empty() ? "restore did not give the seed back" : "; restore differs";

  Samples floor{"empty program (fork+exec+exit)", "us", {}, "", 0, "same compiler and flags"};
  Samples up{"ResolverHook set dns=... (start to end)", "us", {}, floor.name, 2.5, note};
  Samples down{"ResolverHook restore (start to end)", "us", {}, floor.name, 2.5, note};
  for (int i = 0; i < runs; ++i) {
    floor.values.push_back(runOnce(empty, env));
    up.values.push_back(runOnce(set, env));
    down.values.push_back(runOnce(restore, env));
  }
  floor.print();
  up.print();
  down.print();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  umount(folder.c_str());
  std::filesystem::remove(folder, ignored);
  return 0;
}
