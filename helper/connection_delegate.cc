/*
 * ConnectionDelegate admits peer connections to the helper in three stages:
 * shouldAcceptNewConnection takes a per-user quota slot, a thread of the admission queue checks
 * the peer's executable against the signing requirement, and addConnection, run on sync_, exports
 * the helper object, replays the driver's state and resumes the connection. Events from the helper
 * (openvpnConnect and the like) move onto sync_ and are broadcast to every admitted connection.
 * Every access to connections_ shown here runs on sync_. Tasks hold only a weak reference to the
 * delegate and do nothing once it is gone.
 */
#include "helper/connection_delegate.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "helper/helper.h"
#include "helper/syslog.h"
#include "interfaces/helper_interfaces.h"
#include "helper/openvpn_driver.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_signing_check.h"
#include "platform/codesign/peer_executable.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/trusted_path/user_identity.h"
#include "platform/xpc/admission_queue.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/connection_quota.h"
#include "platform/xpc/encoded_message.h"
#include "platform/xpc/remote_object_proxy.h"

namespace {

using platform::PlistValue;
using platform::xpc::ArgumentKind;
using platform::xpc::Arguments;
using platform::xpc::Invocation;

using I = HelperInterfaces;

// An absent argument becomes nullopt; a present one is read as a string, relying on the interface
// check the connection has already made.
std::optional<std::string> stringArgument(const platform::xpc::Value& value) {
  if (!value) return std::nullopt;
  return *value->asString();
}

// The exported object: every connection's calls go to the one service object. The connection has
// already checked each message against the HelperProtocol interface. A request stays in flight
// until the service object has carried it out: its queue runs requests in order, so the version
// asked next answers once the request before it is done. Each connect carries the user of the
// connection's peer, as the kernel recorded it at the peer's connect (absent when it cannot be
// read: the service object then uses no configuration).
platform::xpc::ExportedObject exportedObject(std::shared_ptr<Helper> helper, int socket) {
  // The requester is read once, when addConnection builds this object, not on each call.
  return [helper = std::move(helper),
          requester = platform::UserIdentity::ofSocketPeer(socket)](Invocation& invocation) {
    const Arguments& a = invocation.arguments;
    if (invocation.selector == I::kGetVersion) {
      // Holding the in-flight token in the callback keeps the request open until the service
      // object answers.
      helper->getVersion([reply = invocation.reply, token = invocation.inFlight](const std::string& version) {
        reply({PlistValue(version)});
      });
      return;
    }
    // Every selector other than these two is taken as the connect call; a[4] is its only
    // string-array argument.
    if (invocation.selector == I::kDisconnect) {
      helper->openvpnDisconnect();
    } else {
      helper->openvpnConnect(requester, stringArgument(a[0]), stringArgument(a[1]),
                             stringArgument(a[2]),
                             stringArgument(a[3]),
                             a[4] ? a[4]->asStringArray() : std::nullopt,
                             stringArgument(a[5]), stringArgument(a[6]));
    }
    // A version request with an empty callback that holds the token: the service's queue runs in
    // order, so the token is released only once the disconnect or connect before it is done.
    helper->getVersion([token = invocation.inFlight](const std::string&) {});
  };
}

// A peer that has closed its end (or sent and closed) is not worth a check.
bool peerHasLeft(int socket) {
  // A zero timeout makes this a check that never waits; HUP, ERR and NVAL are reported even though
  // only RDHUP is asked for, and a negative socket counts as gone.
  pollfd p{socket, POLLRDHUP, 0};
  return socket < 0 || (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

}  // namespace

std::optional<std::string> ConnectionDelegate::authorizedClientRequirement(
    const platform::Bundle& bundle) {
  const PlistValue* clients = bundle.objectForInfoDictionaryKey("SMAuthorizedClients");
  const auto* array = clients ? clients->asArray() : nullptr;
  // Only a list of exactly one string gives a requirement; an empty list, several entries or a
  // non-string give nullopt, and shouldAcceptNewConnection then refuses every connection.
  if (!array || array->size() != 1 || !array->front().asString()) return std::nullopt;
  return *array->front().asString();
}

std::shared_ptr<platform::xpc::ConnectionQuota> ConnectionDelegate::quotaForDescriptorLimit(
    uint64_t limit) {
  // A limit at or below the reserve gives room 0 rather than wrapping; total 0 still gives perUser
  // 1 through the max, and total 10 gives 2 unless kMaxConnectionsPerUser is lower.
  const uint64_t room = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
  const size_t total =
      static_cast<size_t>(std::min<uint64_t>(kMaxConnections, room / kDescriptorsPerConnection));
  const size_t perUser = std::min(kMaxConnectionsPerUser, std::max<size_t>(total / 4, 1));
  return platform::xpc::ConnectionQuota::create(total, perUser);
}

std::shared_ptr<ConnectionDelegate> ConnectionDelegate::create(
    std::shared_ptr<const platform::CodeSigningCheck> check, std::optional<std::string> requirement,
    std::shared_ptr<platform::xpc::ConnectionQuota> quota, std::shared_ptr<Syslog> logger) {
  // Without a quota the fixed limits apply.
  if (!quota) quota = platform::xpc::ConnectionQuota::create(kMaxConnections, kMaxConnectionsPerUser);
  std::shared_ptr<ConnectionDelegate> delegate(new ConnectionDelegate(
      std::move(check), std::move(requirement), std::move(quota), std::move(logger)));
  // Set after construction because the helper needs the delegate as a shared_ptr, which does not
  // exist inside the constructor.
  delegate->helper_->setDelegate(delegate);
  return delegate;
}

ConnectionDelegate::ConnectionDelegate(std::shared_ptr<const platform::CodeSigningCheck> check,
                                       std::optional<std::string> requirement,
                                       std::shared_ptr<platform::xpc::ConnectionQuota> quota,
                                       std::shared_ptr<Syslog> logger)
    : helper_(std::make_shared<Helper>()),
      sync_(std::make_unique<platform::DispatchQueue>()),
      admissions_(std::make_unique<platform::xpc::AdmissionQueue>(kAdmissionThreads, kAdmissionBacklog,
                                                                 kAdmissionBacklogPerUser)),
      check_(std::move(check)),
      requirement_(std::move(requirement)),
      quota_(std::move(quota)),
      logger_(std::move(logger)) {}

// The last reference may go inside a task on sync_ or an admission check, whose thread cannot
// join itself: the queues are wound down elsewhere. Their remaining tasks find this delegate
// gone and do nothing.
ConnectionDelegate::~ConnectionDelegate() {
  // Both queues are moved into an empty global task, so they are destroyed on that task's thread
  // and never on one of their own.
  platform::DispatchQueue::globalAsync(
      [queue = std::shared_ptr<platform::DispatchQueue>(std::move(sync_)),
       admissions = std::shared_ptr<platform::xpc::AdmissionQueue>(std::move(admissions_))] {});
}

template <typename Task>
void ConnectionDelegate::onSync(Task task) {
  // The task is skipped if the delegate has been destroyed before sync_ reaches it.
  sync_->async([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

bool ConnectionDelegate::shouldAcceptNewConnection(const ConnectionPointer& connection) {
  const int socket = connection->socket();
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // Refused when there is no check or requirement, when the peer has already gone, or when its
  // credentials cannot be read.
  if (!check_ || !requirement_ || peerHasLeft(socket) ||
      getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return false;
  }
  platform::xpc::ConnectionQuota::Refusal refusal;
  // The slot is held as long as any copy of it lives; dropping every copy gives it back to the
  // quota.
  auto slot = quota_->take(credentials.uid, &refusal);
  if (!slot) {
    // Only the first refusal of a burst is logged, so a flood of connects does not flood the log.
    if (refusal.firstOfBurst && logger_) {
      logger_->log(Syslog::Level::Warning,
                   "closing new connections of user " + std::to_string(credentials.uid) + ": " +
                       std::to_string(refusal.heldByUser) + " of " +
                       std::to_string(quota_->perUser()) + " held by the user, " +
                       std::to_string(refusal.heldInAll) + " of " +
                       std::to_string(quota_->total()) + " in all");
    }
    return false;
  }
  // The connection is accepted only if the admission queue takes the task; the check itself runs
  // later on that queue.
  return admissions_->async(credentials.uid, [weak = weak_from_this(), connection, slot] {
    if (auto self = weak.lock()) self->checkPeer(connection, slot);
  });
}

void ConnectionDelegate::checkPeer(const ConnectionPointer& connection, std::shared_ptr<void> slot) {
  const int socket = connection->socket();
  // Checked again, since the peer may have left while the task waited in the queue.
  if (peerHasLeft(socket)) return;
  auto opened = platform::PeerExecutable::open(socket);
  if (!opened || !check_->satisfiesRequirement(*opened, *requirement_)) return;
  std::shared_ptr<const platform::PeerExecutable> peer =
      std::make_shared<platform::PeerExecutable>(std::move(*opened));
  // The connection keeps its slot from here to its end, with the peer's descriptors.
  connection->setSenderCheck([peer, slot = std::move(slot)](pid_t sender) {
    // Messages count only from the checked process, and only while its executable is still the one
    // that was checked.
    return sender == peer->pid() && peer->isUnchanged();
  });
  // Adding happens on sync_, the only place connections_ is changed.
  onSync([connection, peer](ConnectionDelegate& delegate) { delegate.addConnection(connection, peer); });
}

size_t ConnectionDelegate::connectionCount() {
  size_t count = 0;
  sync_->sync([&] { count = connections_.size(); });
  return count;
}

void ConnectionDelegate::addConnection(const ConnectionPointer& connection,
                                       const std::shared_ptr<const platform::PeerExecutable>& peer) {
  // Looked at after the check: whatever was sent before the checked program ran is still here.
  if (connection->hasPendingInput() || !peer->isUnchanged()) return;
  connection->setExportedInterface(I::helperProtocol());
  connection->setExportedObject(exportedObject(helper_, connection->socket()));
  connection->setRemoteObjectInterface(I::helperDelegateProtocol());
  // The outer task clears the handler, breaking the cycle through the captured connection; the
  // removal is queued as a further task, so tasks already on sync_ still see the connection.
  connection->setInvalidationHandler([weak = weak_from_this(), connection] {
    auto self = weak.lock();
    if (!self) return;
    self->onSync([connection](ConnectionDelegate& delegate) {
      delegate.onSync([connection](ConnectionDelegate& d) { d.removeConnection(connection); });
      connection->setInvalidationHandler(nullptr);
    });
  });
  // Inserted before the state replay so that broadcasts queued after this task also reach it;
  // resumed last so the peer's calls are handled only after it has been sent the current state.
  connections_.insert(connection);
  connection->admit();
  replayState(connection);
  connection->resume();
}

void ConnectionDelegate::replayState(const ConnectionPointer& connection) {
  const auto driver = helper_->openvpnDriver();
  // With no driver nothing is replayed; a Disconnected state is still sent to the new connection.
  if (!driver) return;
  const OpenvpnDriverState state = driver->state();
  const std::string domain = driver->domain();
  const auto proxy = connection->remoteObjectProxy();
  switch (state) {
    case OpenvpnDriverState::Connected:
      proxy->send(I::kConnectCallback, {PlistValue(domain)});
      break;
    case OpenvpnDriverState::Disconnected:
      proxy->send(I::kDisconnectCallback, {PlistValue(domain)});
      break;
    case OpenvpnDriverState::Reconnecting:
      proxy->send(I::kReconnectCallback, {PlistValue(domain)});
      break;
  }
}

void ConnectionDelegate::removeConnection(const ConnectionPointer& connection) {
  connections_.erase(connection);
}

void ConnectionDelegate::openvpnConnect(const std::optional<std::string>& domain) {
  // An absent domain is broadcast as the empty string; the same holds for the other events.
  onSync([domain = domain.value_or("")](ConnectionDelegate& d) { d.broadcastConnect(domain); });
}

void ConnectionDelegate::openvpnDisconnect(const std::optional<std::string>& domain) {
  onSync([domain = domain.value_or("")](ConnectionDelegate& d) { d.broadcastDisconnect(domain); });
}

void ConnectionDelegate::openvpnError(const std::optional<std::string>& domain) {
  onSync([domain = domain.value_or("")](ConnectionDelegate& d) { d.broadcastError(domain); });
}

void ConnectionDelegate::openvpnReconnect(const std::optional<std::string>& domain) {
  onSync([domain = domain.value_or("")](ConnectionDelegate& d) { d.broadcastReconnect(domain); });
}

void ConnectionDelegate::openvpnDataUsage(int64_t bytesIn, int64_t bytesOut) {
  onSync([bytesIn, bytesOut](ConnectionDelegate& d) { d.broadcastDataUsage(bytesIn, bytesOut); });
}

void ConnectionDelegate::broadcastConnect(const std::string& domain) {
  broadcast(I::kConnectCallback, {PlistValue(domain)});
}

void ConnectionDelegate::broadcastDisconnect(const std::string& domain) {
  broadcast(I::kDisconnectCallback, {PlistValue(domain)});
}

void ConnectionDelegate::broadcastError(const std::string& domain) {
  broadcast(I::kErrorCallback, {PlistValue(domain)});
}

void ConnectionDelegate::broadcastReconnect(const std::string& domain) {
  broadcast(I::kReconnectCallback, {PlistValue(domain)});
}

void ConnectionDelegate::broadcastDataUsage(int64_t bytesIn, int64_t bytesOut) {
  broadcast(I::kDataUsageCallback, {PlistValue(bytesIn), PlistValue(bytesOut)});
}

// The message is encoded once here; each send task shares it.
void ConnectionDelegate::broadcast(const std::string& selector, Arguments arguments) {
  // With no connections the message is not even encoded.
  if (connections_.empty()) return;
  const auto message = platform::xpc::EncodedMessage::call(I::helperDelegateProtocol(), selector,
                                                           std::move(arguments));
  // A message that fails to encode is dropped without a send.
  if (!message) return;
  for (const auto& connection : connections_) {
    // Each send is its own task on sync_, queued behind the current one rather than made while
    // connections_ is being walked.
    onSync([proxy = connection->remoteObjectProxy(), message](ConnectionDelegate&) {
      proxy->send(*message);
    });
  }
}
