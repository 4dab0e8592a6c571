#pragma once
// Shared by the helper tests: a scratch folder with a fake OpenVPN script file, a record reader,
// and a delegate that records the driver's reports in order.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/openvpn_driver_delegate_protocol.h"
#include "tests/support/bounded_call.h"

namespace fake {

using namespace std::chrono_literals;

// Polls until the condition holds or the timeout passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  return test_support::eventually(condition, timeout);
}

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/quillon-service-test.XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("QUILLON_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string recordPath() const { return path("record"); }

  // A config file for the fake; every config records to the same file, in order.
  std::string config(const std::string& name, const std::vector<std::string>& lines) const {
    std::ofstream out(path(name));
    out << "record " << recordPath() << "\n";
    for (const auto& line : lines) out << line << "\n";
    return path(name);
  }
  // A DNS tool stand-in (a copy of fake_dns_tool) that appends its arguments to "tool.log".
  std::string dnsTool() const {
    // Made once: a copy that a run may be executing cannot be written.
    std::string tool = path("dns-tool");
    if (!std::filesystem::exists(tool)) {
      std::filesystem::copy_file(FAKE_DNS_TOOL_PATH, tool);
      chmod(tool.c_str(), 0755);
    }
    return tool;
  }
  std::vector<std::string> record() const { return lines(recordPath()); }
  static std::vector<std::string> lines(const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool recorded(const std::string& line) const {
    for (const auto& l : record())
      if (l == line) return true;
    return false;
  }
  // Index of the first record line starting with prefix, or -1.
  int indexOf(const std::string& prefix) const {
    auto all = record();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }

 private:
  std::string dir_;
};

class RecordingDriverDelegate : public OpenvpnDriverDelegateProtocol {
 public:
  void openvpnDidLog(const std::string& text) override { add("log:" + text); }
  void openvpnDidConnect(const std::string& domain) override { add("connect:" + domain); }
  void openvpnDidReconnect(const std::string& domain) override { add("reconnect:" + domain); }
  void openvpnDidFail(const std::string& domain) override { add("fail:" + domain); }
  void openvpnDidDisconnect(const std::string& domain) override { add("disconnect:" + domain); }
  void openvpnDidReachServer(const std::string& domain, const std::string& remote) override {
    add("reach:" + domain + ":" + remote);
  }
  void openvpnDidUpdateDataUsage(int64_t in, int64_t out) override {
    add("usage:" + std::to_string(in) + ":" + std::to_string(out));
  }

  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool has(const std::string& event) const {
    for (const auto& e : events())
      if (e == event) return true;
    return false;
  }
  int count(const std::string& event) const {
    int n = 0;
    for (const auto& e : events()) n += e == event;
    return n;
  }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace fake
