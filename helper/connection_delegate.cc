#include "helper/connection_delegate.h"

#include "helper/helper.h"
#include "helper/openvpn_driver.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_signing_check.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/encoded_message.h"
#include "platform/xpc/remote_object_proxy.h"

namespace {

using platform::PlistValue;
using platform::xpc::ArgumentKind;
using platform::xpc::Arguments;
using platform::xpc::Invocation;

constexpr const char* kHelperDelegateProtocol = "HelperDelegateProtocol";

std::optional<std::string> stringArgument(const platform::xpc::Value& value) {
  if (!value) return std::nullopt;
  return *value->asString();
}

// The exported object: every connection's calls go to the one service object. The connection has
// already checked each message against helperProtocolInterface().
platform::xpc::ExportedObject exportedObject(std::shared_ptr<Helper> helper) {
  return [helper = std::move(helper)](Invocation& invocation) {
    const Arguments& a = invocation.arguments;
    if (invocation.selector == "getVersion:") {
      helper->getVersion([reply = invocation.reply](const std::string& version) {
        reply({PlistValue(version)});
      });
    } else if (invocation.selector == "openvpnDisconnect") {
      helper->openvpnDisconnect();
    } else {
      helper->openvpnConnect(stringArgument(a[0]), stringArgument(a[1]), stringArgument(a[2]),
                             stringArgument(a[3]),
                             a[4] ? a[4]->asStringArray() : std::nullopt,
                             stringArgument(a[5]), stringArgument(a[6]));
    }
  };
}

}  // namespace

const platform::xpc::InterfaceDescription& ConnectionDelegate::helperProtocolInterface() {
  using K = ArgumentKind;
  static const platform::xpc::InterfaceDescription interface(
      "HelperProtocol",
      {
          {"getVersion:", {}, std::vector<K>{K::String}},
          {"openvpnConnect:openvpnPath:configPath:dnsManagerPath:dns:username:password:",
           {K::String, K::String, K::String, K::String, K::StringArray, K::String, K::String},
           std::nullopt},
          {"openvpnDisconnect", {}, std::nullopt},
      });
  return interface;
}

const platform::xpc::InterfaceDescription& ConnectionDelegate::helperDelegateProtocolInterface() {
  using K = ArgumentKind;
  static const platform::xpc::InterfaceDescription interface(
      kHelperDelegateProtocol, {
                                   {"openvpnConnect:", {K::String}, std::nullopt},
                                   {"openvpnDisconnect:", {K::String}, std::nullopt},
                                   {"openvpnError:", {K::String}, std::nullopt},
                                   {"openvpnReconnect:", {K::String}, std::nullopt},
                                   {"openvpnDataUsage:bytesOut:", {K::Integer, K::Integer}, std::nullopt},
                               });
  return interface;
}

std::optional<std::string> ConnectionDelegate::authorizedClientRequirement(
    const platform::Bundle& bundle) {
  const PlistValue* clients = bundle.objectForInfoDictionaryKey("SMAuthorizedClients");
  const auto* array = clients ? clients->asArray() : nullptr;
  if (!array || array->size() != 1 || !array->front().asString()) return std::nullopt;
  return *array->front().asString();
}

std::shared_ptr<ConnectionDelegate> ConnectionDelegate::create(
    std::shared_ptr<const platform::CodeSigningCheck> check, std::optional<std::string> requirement) {
  std::shared_ptr<ConnectionDelegate> delegate(
      new ConnectionDelegate(std::move(check), std::move(requirement)));
  delegate->helper_->setDelegate(delegate);
  return delegate;
}

ConnectionDelegate::ConnectionDelegate(std::shared_ptr<const platform::CodeSigningCheck> check,
                                       std::optional<std::string> requirement)
    : helper_(std::make_shared<Helper>()),
      sync_(std::make_unique<platform::DispatchQueue>()),
      check_(std::move(check)),
      requirement_(std::move(requirement)) {}

// The last reference may go inside a task on sync_, whose thread cannot join itself: the queue
// is wound down elsewhere. Its remaining tasks find this delegate gone and do nothing.
ConnectionDelegate::~ConnectionDelegate() {
  platform::DispatchQueue::globalAsync([queue = std::shared_ptr<platform::DispatchQueue>(
                                            std::move(sync_))] {});
}

template <typename Task>
void ConnectionDelegate::onSync(Task task) {
  sync_->async([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

bool ConnectionDelegate::shouldAcceptNewConnection(const ConnectionPointer& connection) {
  if (!check_ || !requirement_ ||
      !check_->peerSatisfiesRequirement(connection->socket(), *requirement_)) {
    return false;
  }
  connection->setExportedInterface(helperProtocolInterface());
  connection->setExportedObject(exportedObject(helper_));
  connection->setRemoteObjectInterface(helperDelegateProtocolInterface());
  connection->setInvalidationHandler([weak = weak_from_this(), connection] {
    auto self = weak.lock();
    if (!self) return;
    self->onSync([connection](ConnectionDelegate& delegate) {
      delegate.onSync([connection](ConnectionDelegate& d) { d.removeConnection(connection); });
      connection->setInvalidationHandler(nullptr);
    });
  });
  connection->resume();
  onSync([connection](ConnectionDelegate& delegate) { delegate.addConnection(connection); });
  return true;
}

size_t ConnectionDelegate::connectionCount() {
  size_t count = 0;
  sync_->sync([&] { count = connections_.size(); });
  return count;
}

void ConnectionDelegate::addConnection(const ConnectionPointer& connection) {
  connections_.insert(connection);
  const auto driver = helper_->openvpnDriver();
  if (!driver) return;
  const OpenvpnDriverState state = driver->state();
  const std::string domain = driver->domain();
  const auto proxy = connection->remoteObjectProxy();
  if (!proxy->conformsTo(kHelperDelegateProtocol)) return;
  switch (state) {
    case OpenvpnDriverState::Connected:
      proxy->send("openvpnConnect:", {PlistValue(domain)});
      break;
    case OpenvpnDriverState::Disconnected:
      proxy->send("openvpnDisconnect:", {PlistValue(domain)});
      break;
    case OpenvpnDriverState::Reconnecting:
      proxy->send("openvpnReconnect:", {PlistValue(domain)});
      break;
  }
}

void ConnectionDelegate::removeConnection(const ConnectionPointer& connection) {
  connections_.erase(connection);
}

void ConnectionDelegate::openvpnConnect(const std::optional<std::string>& domain) {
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
  broadcast("openvpnConnect:", {PlistValue(domain)});
}

void ConnectionDelegate::broadcastDisconnect(const std::string& domain) {
  broadcast("openvpnDisconnect:", {PlistValue(domain)});
}

void ConnectionDelegate::broadcastError(const std::string& domain) {
  broadcast("openvpnError:", {PlistValue(domain)});
}

void ConnectionDelegate::broadcastReconnect(const std::string& domain) {
  broadcast("openvpnReconnect:", {PlistValue(domain)});
}

void ConnectionDelegate::broadcastDataUsage(int64_t bytesIn, int64_t bytesOut) {
  broadcast("openvpnDataUsage:bytesOut:", {PlistValue(bytesIn), PlistValue(bytesOut)});
}

// The message is encoded once here; each send task shares it.
void ConnectionDelegate::broadcast(const std::string& selector, Arguments arguments) {
  if (connections_.empty()) return;
  const auto message = platform::xpc::EncodedMessage::call(helperDelegateProtocolInterface(),
                                                           selector, std::move(arguments));
  for (const auto& connection : connections_) {
    auto proxy = connection->remoteObjectProxy();
    if (!proxy->conformsTo(kHelperDelegateProtocol)) proxy = nullptr;
    onSync([proxy = std::move(proxy), message](ConnectionDelegate&) {
      if (proxy && message) proxy->send(*message);
    });
  }
}
