#pragma once
// ConnectionDelegate: the listener's delegate and the service object's delegate. It admits the
// connections of authorized clients, keeps the set of connected clients, tells each new client
// the current tunnel state, and sends every callback of the service object to all clients.
//
// Admission: the listener's thread only hands each new connection to a few admission threads,
// in one line per connecting user that the threads take in turn, so that one user's flood of
// connections delays another user's admission by a check at most (bounded: past
// kAdmissionBacklogPerUser waiting, a user's new connection is closed at once; with
// kAdmissionBacklog waiting in all, the listener waits for room). A peer that has already gone
// is skipped; otherwise its process is pinned and its executable checked
// against the requirement. A checked connection then gets, on `sync`: refused if anything waits
// on it already (a client sends nothing before it is admitted, so that could come from code that
// ran before the checked program) or its peer has changed; else added to the set, sent the
// admission message and the state replay, and only then resumed, so that none of its requests
// is served before it has been told the state. From then on every datagram must come from the
// checked process while it still runs the checked file, or the connection ends.
//
// Caps: each connection holds a slot of the quota from its accept until it is released, which
// bounds the connections (and so the threads and descriptors) one user, and all users, can make
// the daemon hold. A connection past its user's cap, or past the cap in all, is closed at once,
// and the first such refusal of a burst is logged. quotaForDescriptorLimit() sizes the caps so
// that kReservedDescriptors stay free for admitting and for launching OpenVPN.
//
// Threads: the five callbacks come on the threads on which the driver reports, and only queue a
// task on `sync`. `sync` is the only guard of the set: every insertion, removal and traversal,
// and every message to a client, runs as a task on it. Each callback crosses `sync` twice —
// once to the fan-out task, once more per client to the send — so every client receives the
// callbacks in the same order.
//
// Owned through std::shared_ptr (create()). The service object, the invalidation handlers and
// the queued tasks refer to it weakly, so it may be released from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "helper/helper_delegate_protocol.h"
#include "platform/xpc/interface_description.h"
#include "platform/xpc/listener_delegate.h"

namespace platform {
class Bundle;
class CodeSigningCheck;
class DispatchQueue;
class PeerExecutable;
namespace xpc {
class AdmissionQueue;
class Connection;
class ConnectionQuota;
}
}  // namespace platform
class Helper;
class Syslog;

class ConnectionDelegate : public platform::xpc::ListenerDelegate,
                           public HelperDelegateProtocol,
                           public std::enable_shared_from_this<ConnectionDelegate> {
 public:
  static constexpr size_t kAdmissionThreads = 4;
  static constexpr size_t kAdmissionBacklog = 256;
  static constexpr size_t kAdmissionBacklogPerUser = 16;
  // Connections held at once (admitted or waiting for their check), in all and per user, when
  // the descriptor limit allows.
  static constexpr size_t kMaxConnections = 512;
  static constexpr size_t kMaxConnectionsPerUser = 64;
  // An admitted connection holds its socket, a wake-up eventfd, and the peer's pidfd and
  // executable; everything else the daemon opens (listener, log, checks, OpenVPN's pipes and
  // management socket, the DNS tool) fits in the reserve.
  static constexpr size_t kDescriptorsPerConnection = 4;
  static constexpr size_t kReservedDescriptors = 128;
  // The descriptor limit at which the caps above apply in full.
  static constexpr size_t kWantedDescriptors =
      kMaxConnections * kDescriptorsPerConnection + kReservedDescriptors;

  // The caps for a process allowed `limit` descriptors: the full caps when the limit allows,
  // else as many connections as fit beside the reserve, each user a quarter of them.
  static std::shared_ptr<platform::xpc::ConnectionQuota> quotaForDescriptorLimit(uint64_t limit);

  // The one entry of SMAuthorizedClients in the information dictionary; absent when the key is
  // missing or holds anything but an array of exactly one string.
  static std::optional<std::string> authorizedClientRequirement(const platform::Bundle& bundle);

  // A peer is accepted only when `check` says it satisfies `requirement`; with either absent,
  // every peer is refused. Without a quota, the full caps apply. Refusals for the caps go to
  // `logger` when given.
  static std::shared_ptr<ConnectionDelegate> create(
      std::shared_ptr<const platform::CodeSigningCheck> check,
      std::optional<std::string> requirement,
      std::shared_ptr<platform::xpc::ConnectionQuota> quota = nullptr,
      std::shared_ptr<Syslog> logger = nullptr);

  ~ConnectionDelegate() override;
  ConnectionDelegate(const ConnectionDelegate&) = delete;
  ConnectionDelegate& operator=(const ConnectionDelegate&) = delete;

  const std::shared_ptr<Helper>& helper() const { return helper_; }

  // The size of the set, read on `sync` (waits for the tasks queued before; never call it from
  // a task on `sync`). For diagnostics and tests.
  size_t connectionCount();

  // ListenerDelegate
  bool shouldAcceptNewConnection(const std::shared_ptr<platform::xpc::Connection>& connection) override;

  // HelperDelegateProtocol: each returns at once; the callback reaches every client later.
  void openvpnConnect(const std::optional<std::string>& domain) override;
  void openvpnDisconnect(const std::optional<std::string>& domain) override;
  void openvpnError(const std::optional<std::string>& domain) override;
  void openvpnReconnect(const std::optional<std::string>& domain) override;
  void openvpnDataUsage(int64_t bytesIn, int64_t bytesOut) override;

 private:
  using ConnectionPointer = std::shared_ptr<platform::xpc::Connection>;

  ConnectionDelegate(std::shared_ptr<const platform::CodeSigningCheck> check,
                     std::optional<std::string> requirement,
                     std::shared_ptr<platform::xpc::ConnectionQuota> quota,
                     std::shared_ptr<Syslog> logger);

  // On an admission thread.
  void checkPeer(const ConnectionPointer& connection, std::shared_ptr<void> slot);
  // Tasks on sync_ only.
  void addConnection(const ConnectionPointer& connection,
                     const std::shared_ptr<const platform::PeerExecutable>& peer);
  void replayState(const ConnectionPointer& connection);
  void removeConnection(const ConnectionPointer& connection);
  void broadcastConnect(const std::string& domain);
  void broadcastDisconnect(const std::string& domain);
  void broadcastError(const std::string& domain);
  void broadcastReconnect(const std::string& domain);
  void broadcastDataUsage(int64_t bytesIn, int64_t bytesOut);
  void broadcast(const std::string& selector, platform::xpc::Arguments arguments);

  // Queues a task that runs only while this delegate still exists.
  template <typename Task>
  void onSync(Task task);

  std::shared_ptr<Helper> helper_;
  std::set<ConnectionPointer> connections_;
  std::unique_ptr<platform::DispatchQueue> sync_;
  std::unique_ptr<platform::xpc::AdmissionQueue> admissions_;
  const std::shared_ptr<const platform::CodeSigningCheck> check_;
  const std::optional<std::string> requirement_;
  const std::shared_ptr<platform::xpc::ConnectionQuota> quota_;
  const std::shared_ptr<Syslog> logger_;
};
