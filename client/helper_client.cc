/*
 * Opens a connection to the daemon's socket and exports a handler that decodes incoming
 * invocations into delegate calls. connect() configures that connection fully before resume() and
 * wraps it with its remote proxy in a HelperClient. Each request converts optional texts into
 * optional plist values and sends them by selector. The waiting getVersion builds on the
 * reply-based one through a promise, and both the destructor and invalidate() end the connection.
 */
#include "client/helper_client.h"

#include <future>

#include "platform/xpc/connection.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/remote_object_proxy.h"

namespace {

using platform::PlistValue;
using I = HelperInterfaces;
using platform::xpc::Arguments;
using platform::xpc::Value;

// An absent text maps to an absent argument, which the other side can tell apart from an empty
// string.
Value stringValue(const std::optional<std::string>& text) {
  return text ? Value(PlistValue(*text)) : std::nullopt;
}

std::optional<std::string> stringArgument(const Value& value) {
  return value ? std::optional<std::string>(*value->asString()) : std::nullopt;
}

}  // namespace

std::string HelperClient::defaultSocketPath() {
  return platform::xpc::Listener::servicePath(kServiceName);
}

std::unique_ptr<HelperClient> HelperClient::connect(const std::string& socketPath,
                                                    std::weak_ptr<HelperDelegateProtocol> delegate,
                                                    std::function<void()> invalidationHandler) {
  auto connection = platform::xpc::Connection::connectToPath(socketPath);
  if (!connection) return nullptr;
  connection->setExportedInterface(I::helperDelegateProtocol());
  // The delegate is locked per invocation, so the connection never keeps it alive and calls for a
  // released delegate return at once.
  connection->setExportedObject([delegate = std::move(delegate)](platform::xpc::Invocation& call) {
    auto target = delegate.lock();
    if (!target) return;
    const Arguments& a = call.arguments;
    if (call.selector == I::kConnectCallback) {
      target->openvpnConnect(stringArgument(a[0]));
    } else if (call.selector == I::kDisconnectCallback) {
      target->openvpnDisconnect(stringArgument(a[0]));
    } else if (call.selector == I::kErrorCallback) {
      target->openvpnError(stringArgument(a[0]));
    } else if (call.selector == I::kReconnectCallback) {
      target->openvpnReconnect(stringArgument(a[0]));
    } else {
      // Every selector other than the four state callbacks is handled as data usage, whose two
      // integer arguments are the bytes in and out.
      target->openvpnDataUsage(*a[0]->asInteger(), *a[1]->asInteger());
    }
  });
  connection->setRemoteObjectInterface(I::helperProtocol());
  connection->setAwaitsAdmission();
  if (invalidationHandler) connection->setInvalidationHandler(std::move(invalidationHandler));
  connection->resume();
  return std::unique_ptr<HelperClient>(new HelperClient(std::move(connection)));
}

HelperClient::HelperClient(std::shared_ptr<platform::xpc::Connection> connection)
    : connection_(std::move(connection)), proxy_(connection_->remoteObjectProxy()) {}

HelperClient::~HelperClient() { connection_->invalidate(); }

void HelperClient::getVersion(std::function<void(std::optional<std::string>)> reply) {
  proxy_->send(I::kGetVersion, {}, [reply = std::move(reply)](std::optional<Arguments> arguments) {
    // No argument list means the connection ended before any reply, which reaches the caller as no
    // version.
    reply(arguments ? stringArgument(arguments->at(0)) : std::nullopt);
  });
}

std::optional<std::string> HelperClient::getVersion(std::chrono::milliseconds timeout) {
  // The promise is shared with the reply so it outlives this call; a reply arriving after the
  // timeout has returned still sets a live promise.
  auto version = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = version->get_future();
  getVersion([version](std::optional<std::string> text) { version->set_value(std::move(text)); });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void HelperClient::openvpnConnect(const std::optional<std::string>& domain,
                                  const std::optional<std::string>& openvpnPath,
                                  const std::optional<std::string>& configPath,
                                  const std::optional<std::string>& dnsManagerPath,
                                  const std::optional<std::vector<std::string>>& dns,
                                  const std::optional<std::string>& username,
                                  const std::optional<std::string>& password) {
  // Arguments go in positional order: domain, OpenVPN path, config path, DNS tool path, DNS list,
  // username, password. An absent DNS list is sent as absent, while an empty one becomes an empty
  // array.
  proxy_->send(I::kConnect,
               {stringValue(domain), stringValue(openvpnPath), stringValue(configPath),
                stringValue(dnsManagerPath),
                dns ? Value(PlistValue::stringArray(*dns)) : std::nullopt, stringValue(username),
                stringValue(password)});
}

void HelperClient::openvpnDisconnect() { proxy_->send(I::kDisconnect, {}); }

void HelperClient::invalidate() { connection_->invalidate(); }
