/*
 * Carries out the service object's requests. Connects, disconnects and version queries are queued
 * on the serial queue `sync_`. There, connectOnSync stops any current driver, makes a new one
 * current, judges its paths, prepares and launches its task, and hands output reading to a global
 * queue. The current driver is shared with other threads under driverMutex_, so openvpnDataUsage
 * can read it from any thread. The driver's connect, reconnect, failure, disconnect and usage
 * reports come back through the OpenvpnDriverDelegateProtocol methods and are forwarded to the
 * delegate while it still exists.
 */
#include "helper/helper.h"

#include "helper/openvpn_client_driver.h"
#include "helper/openvpn_driver.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/process/pipe.h"
#include "platform/process/task.h"
#include "platform/text/text.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// Accepts only a whole decimal count of milliseconds from 1 to 3600000 (one hour). An unset or
// empty variable, trailing text, or an out-of-range value gives the fallback. For example, "250"
// gives 250 ms, while "250ms", "0" and a number too big for strtoll give the fallback.
std::chrono::milliseconds boundFromEnvironment(const char* name, std::chrono::milliseconds fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 3600 * 1000) return fallback;
  return std::chrono::milliseconds(value);
}

// A list of absolute paths separated by ":" from the environment, or the default when unset.
std::vector<std::string> programsFromEnvironment(const char* name,
                                                 std::vector<std::string> fallback) {
  // Unset gives the fallback, but a set value replaces it even when empty or when none of its
  // entries starts with '/', which leaves nothing named. For example,
  // "/usr/sbin/openvpn:relative/openvpn" keeps only the first entry.
  const char* text = getenv(name);
  if (!text) return fallback;
  std::vector<std::string> programs;
  for (auto& path : platform::text::splitNonEmpty(text, ':'))
    if (path.front() == '/') programs.push_back(std::move(path));
  return programs;
}

}  // namespace

// Resolves the daemon's own executable through /proc/self/exe and names ResolverHook beside it.
// When the link cannot be read, it returns an empty path.
std::string Helper::defaultDnsTool() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  return (self.parent_path() / "ResolverHook").string();
}

// Each bound is read from the environment once, here; an unusable value falls back to the compiled
// bound.
Helper::Helper()
    : Helper(boundFromEnvironment("QUILLON_STOP_TIMEOUT_MS", kStopTimeout),
             boundFromEnvironment("QUILLON_MANAGEMENT_TIMEOUT_MS", kManagementTimeout)) {}

// This form also reads the named programs from the environment. sync_ is created last, so its
// queue exists only once every other member is set.
Helper::Helper(std::chrono::milliseconds stopTimeout, std::chrono::milliseconds managementTimeout)
    : stopTimeout_(stopTimeout),
      managementTimeout_(managementTimeout),
      openvpnPrograms_(
          programsFromEnvironment("QUILLON_OPENVPN_PROGRAMS", {kDefaultOpenvpnProgram})),
      dnsTools_(programsFromEnvironment("QUILLON_DNS_TOOLS", {defaultDnsTool()})),
      sync_(std::make_unique<platform::DispatchQueue>()) {}

// The queue runs what is queued before it goes, while every other member still lives; its tasks
// may therefore use `this`.
Helper::~Helper() { sync_.reset(); }

void Helper::setDelegate(std::weak_ptr<HelperDelegateProtocol> delegate) {
  delegate_ = std::move(delegate);
}

void Helper::setLogger(std::shared_ptr<Syslog> logger) { logger_ = std::move(logger); }

void Helper::setNamedPrograms(std::vector<std::string> openvpnPrograms,
                              std::vector<std::string> dnsTools) {
  openvpnPrograms_ = std::move(openvpnPrograms);
  dnsTools_ = std::move(dnsTools);
}

void Helper::setLaunchObserver(std::function<void(platform::Task&)> observer) {
  launchObserver_ = std::move(observer);
}

// Returns a copy taken under the lock, so the caller keeps that driver alive even if another
// thread replaces it meanwhile.
std::shared_ptr<OpenvpnDriver> Helper::openvpnDriver() const {
  std::lock_guard<std::mutex> lock(driverMutex_);
  return openvpnDriver_;
}

void Helper::setOpenvpnDriver(std::shared_ptr<OpenvpnDriver> driver) {
  std::lock_guard<std::mutex> lock(driverMutex_);
  openvpnDriver_.swap(driver);
  // The previous driver is released outside the lock.
}

// Runs on the caller's thread, not on sync_, so it can answer while a connect or a stop holds the
// queue. The driver is fetched once, so a concurrent replacement cannot change it mid-call.
void Helper::openvpnDataUsage(const std::function<void(int64_t, int64_t)>& reply) {
  auto driver = openvpnDriver();
  if (!driver) {
    reply(0, 0);
    return;
  }
  auto usage = driver->dataUsage();
  reply(usage->bytesIn(), usage->bytesOut());
}

// Queued behind any pending connect or disconnect, so the reply comes only after they finish. A
// missing or non-string CFBundleVersion replies with an empty string, and an exception from the
// reply is swallowed here.
void Helper::getVersion(std::function<void(const std::string&)> reply) {
  sync_->async([reply = std::move(reply)] {
    const platform::PlistValue* value =
        platform::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion");
    const std::string* version = value ? value->asString() : nullptr;
    try {
      reply(version ? *version : std::string());
    } catch (...) {
    }
  });
}

void Helper::openvpnConnect(const std::optional<std::string>& domain,
                            const std::optional<std::string>& openvpnPath,
                            const std::optional<std::string>& configPath,
                            const std::optional<std::string>& dnsManagerPath,
                            const std::optional<std::vector<std::string>>& dns,
                            const std::optional<std::string>& username,
                            const std::optional<std::string>& password) {
  openvpnConnect(std::nullopt, domain, openvpnPath, configPath, dnsManagerPath, dns, username,
                 password);
}

void Helper::openvpnConnect(const std::optional<platform::UserIdentity>& requester,
                            const std::optional<std::string>& domain,
                            const std::optional<std::string>& openvpnPath,
                            const std::optional<std::string>& configPath,
                            const std::optional<std::string>& dnsManagerPath,
                            const std::optional<std::vector<std::string>>& dns,
                            const std::optional<std::string>& username,
                            const std::optional<std::string>& password) {
  // Absent strings become "" before queuing, so connectOnSync sees "" for any missing argument,
  // while dns stays optional because an absent list differs from an empty one. Everything is
  // captured by copy, since the references need not outlive this call, and the lambda is mutable
  // so the copies can be moved on.
  sync_->async([this, requester, domain = domain.value_or(""),
                openvpnPath = openvpnPath.value_or(""),
                configPath = configPath.value_or(""),
                dnsManagerPath = dnsManagerPath.value_or(""), dns,
                username = username.value_or(""), password = password.value_or("")]() mutable {
    // Any exception from the connect is dropped here and goes no further than this task.
    try {
      connectOnSync(requester, std::move(domain), std::move(openvpnPath), std::move(configPath),
                    std::move(dnsManagerPath), std::move(dns), std::move(username),
                    std::move(password));
    } catch (...) {
    }
  });
}

void Helper::connectOnSync(const std::optional<platform::UserIdentity>& requester,
                           std::string domain, std::string openvpnPath, std::string configPath,
                           std::string dnsManagerPath,
                           std::optional<std::vector<std::string>> dns, std::string username,
                           std::string password) {
  // Stopping the previous driver here blocks the queue until its OpenVPN has exited (or been
  // killed) and its DNS is restored, so it has ended before a new one is launched.
  if (auto previous = openvpnDriver()) stop(*previous);
  auto driver =
      OpenvpnDriver::create(std::move(domain), std::move(openvpnPath), std::move(dnsManagerPath),
                            std::move(configPath), std::move(dns), std::move(username),
                            std::move(password));
  // The new driver becomes current before any check, so even a refused or failed connect replaces
  // the old one, and a later disconnect stops this one.
  setOpenvpnDriver(driver);
  driver->setDelegate(weak_from_this());
  driver->setTimeouts(managementTimeout_, stopTimeout_);
  // A refused connect is told as a disconnect: the only outcome a client hears of.
  if (const auto refusal = driver->judgePaths(openvpnPrograms_, dnsTools_, requester)) {
    if (logger_) logger_->log(Syslog::Level::Error, platform::text::escapeLine(*refusal));
    // Each early exit ends the run with endRunWithoutReader, since readOutput is never queued for
    // it.
    driver->endRunWithoutReader();
    openvpnDidDisconnect(driver->domain());
    return;
  }
  // A launch that cannot happen leaves the new driver current and Disconnected.
  if (!driver->prepareTask()) {
    // Unlike a refusal or a failed launch, this path tells the clients nothing.
    driver->endRunWithoutReader();
    return;
  }
  auto task = driver->task();
  if (!task->launch()) {
    // As a refused connect: logged with why, and the connect told as ended.
    if (logger_) {
      logger_->log(Syslog::Level::Error,
                   platform::text::escapeLine("Connect failed: the OpenVPN executable \"" +
                                              driver->openvpnPath() + "\" could not be started: " +
                                              std::system_category().message(task->launchError())));
    }
    driver->endRunWithoutReader();
    openvpnDidDisconnect(driver->domain());
    return;
  }
  if (launchObserver_) launchObserver_(*task);
  // A task that already exited with status 0 still has its output read; one that exited with any
  // other status is ended without a reader.
  if (task->isRunning() || task->terminationStatus() == 0) {
    // readOutput runs off sync_, so the queue is free for the next request while OpenVPN runs. The
    // lambda holds the driver, keeping it alive for the read even after it is replaced.
    platform::DispatchQueue::globalAsync([driver] { driver->readOutput(); });
  } else {
    driver->endRunWithoutReader();
  }
}

void Helper::stop(OpenvpnDriver& driver) {
  driver.setNotifyDisconnect(true);
  auto task = driver.task();
  // Only a running task is signalled; a task that never launched or has already ended goes
  // straight to the DNS restore.
  if (task && task->isRunning()) {
    driver.requestStop();
    // An OpenVPN that ignores SIGTERM must not block every request for good.
    if (!task->waitUntilExit(stopTimeout_)) {
      task->kill();
      task->waitUntilExit();
    }
  }
  // Before anything new starts: DNS back, if OpenVPN could not put it back itself.
  driver.restoreDnsIfNeeded();
}

void Helper::openvpnDisconnect() {
  // Queued like a connect, so it takes effect after any connect queued before it. Without a driver
  // it only clears the pointer.
  sync_->async([this] {
    if (auto driver = openvpnDriver()) stop(*driver);
    setOpenvpnDriver(nullptr);
  });
}

// Output chunks go only to the logger, at Notice level and unescaped; without a logger they are
// dropped.
void Helper::openvpnDidLog(const std::string& text) {
  if (logger_) logger_->log(Syslog::Level::Notice, text);
}

// Forwarded on the reporting thread, and dropped when the delegate has already been released; the
// other forwarding reports below work the same way.
void Helper::openvpnDidConnect(const std::string& domain) {
  if (auto d = delegate()) d->openvpnConnect(domain);
}

void Helper::openvpnDidReconnect(const std::string& domain) {
  if (auto d = delegate()) d->openvpnReconnect(domain);
}

void Helper::openvpnDidFail(const std::string& domain) {
  if (auto d = delegate()) d->openvpnError(domain);
}

void Helper::openvpnDidDisconnect(const std::string& domain) {
  if (auto d = delegate()) d->openvpnDisconnect(domain);
}

// Reaching the server is not one of the five callbacks clients are told, so it is not forwarded.
void Helper::openvpnDidReachServer(const std::string&, const std::string&) {}

void Helper::openvpnDidUpdateDataUsage(int64_t bytesIn, int64_t bytesOut) {
  if (auto d = delegate()) d->openvpnDataUsage(bytesIn, bytesOut);
}
