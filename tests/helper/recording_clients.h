/*
 * Each delegate callback becomes one text entry, such as "connect:<text>" or "usage:<in>:<out>",
 * appended under a mutex. The optional onEvent hook then sees the entry outside the lock. Tests
 * read a copy of the entries through events(), or look for a single one with has().
 */
#pragma once
// RecordingClients: stands in for the connection delegate and records every callback it is told,
// in order, from whichever thread reports it.

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/helper_delegate_protocol.h"

class RecordingClients : public HelperDelegateProtocol {
 public:
  void openvpnConnect(const std::optional<std::string>& d) override { add("connect:" + *d); }
  void openvpnDisconnect(const std::optional<std::string>& d) override { add("disconnect:" + *d); }
  void openvpnError(const std::optional<std::string>& d) override { add("error:" + *d); }
  void openvpnReconnect(const std::optional<std::string>& d) override { add("reconnect:" + *d); }
  void openvpnDataUsage(int64_t in, int64_t out) override {
    add("usage:" + std::to_string(in) + ":" + std::to_string(out));
  }
  // Returns a copy taken under the lock, so callers can iterate it while callbacks keep arriving
  // on other threads.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  bool has(const std::string& e) const {
    auto all = events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  // Runs on the reporting thread after mutex_ is released, so a hook that calls events() or has()
  // does not block on the lock.
  std::function<void(const std::string&)> onEvent;

 private:
  void add(const std::string& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
    }
    if (onEvent) onEvent(e);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

