/*
 * Sets up an end-to-end tunnel test and tears it down again. SetUp makes a private folder, seeds a
 * store plist, runs the fixture script for the OpenVPN configs and credentials, and signs a copy
 * of the test client. It then binds a datagram log socket that a background thread drains, and
 * starts the server and then the daemon. TestClient sorts each line the client prints into a
 * version, an invalidation flag, a data-usage queue or an event queue, so waiting for one kind
 * keeps the lines of the others for later calls. TearDown dumps the logs on failure, stops the
 * children, kills and reaps every remaining process when it runs as pid 1, joins the log thread
 * and removes the folder.
 */
#include "tests/e2e/tunnel_fixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/signing.h"

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;
using platform::PlistValue;

constexpr const char* kOpenvpn = "/usr/sbin/openvpn";
constexpr const char* kClientIdentifier = "com.quillon.Quillon";
constexpr const char* kServiceName = "com.quillon.Quillon.Helper";

PlistValue dnsDictionary(const std::vector<std::string>& servers,
                         std::optional<std::string> domainName = std::nullopt) {
  // ServerAddresses is always set and DomainName only when given, so the seeded global entry has
  // both keys and the service entries have only addresses.
  PlistValue::Dictionary dns{{"ServerAddresses", PlistValue::stringArray(servers)}};
  if (domainName) dns["DomainName"] = *domainName;
  return dns;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // Commas go only between items: {"a","b"} gives "a,b". An empty list gives "", which connect
  // sends as "=", unlike "-" for an absent list.
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds returns true without
  // sleeping. Otherwise it is polled every 50 ms.
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

void TestClient::connect(const std::string& domain,
                         const std::optional<std::vector<std::string>>& dns,
                         const std::string& username, const std::string& password) {
  // One request per line, tab-separated; "-" for an absent list.
  process_->writeLine("connect\t" + domain + "\t" + (dns ? "=" + joined(*dns) : "-") + "\t" +
                      username + "\t" + password);
}

void TestClient::disconnect() { process_->writeLine("disconnect"); }

bool TestClient::readOne(Clock::time_point deadline) {
  // A passed deadline is clamped to 0 ms, so the read still happens as a zero-wait attempt instead
  // of getting a negative timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto line = process_->readLine(std::max(left, 0ms));
  if (!line) return false;
  static const std::string kUsage = "openvpnDataUsage: ";
  // rfind at position 0 is a prefix test. For "openvpnDataUsage: 12 34" the two counts are 12 and
  // 34; text that does not parse leaves them at 0.
  if (line->rfind(kUsage, 0) == 0) {
    std::istringstream in(line->substr(kUsage.size()));
    int64_t bytesIn = 0, bytesOut = 0;
    in >> bytesIn >> bytesOut;
    dataUsage_.emplace_back(bytesIn, bytesOut);
  } else if (line->rfind("ready ", 0) == 0) {
    // The 6 characters are "ready ", so "ready 3.0.0" stores "3.0.0".
    version_ = line->substr(6);
  } else if (*line == "no version") {
    version_ = "";
  } else if (*line == "invalidated") {
    invalidated_ = true;
  } else {
    events_.push_back(*line);
  }
  return true;
}

std::optional<std::string> TestClient::version(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The version is kept once read, so later calls return at once. Lines of other kinds read
  // meanwhile stay queued.
  while (!version_)
    if (!readOne(deadline)) return std::nullopt;
  return version_;
}

std::optional<std::string> TestClient::nextEvent(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (events_.empty())
    if (!readOne(deadline)) return std::nullopt;
  // Events are handed out first-in, first-out.
  auto event = events_.front();
  events_.pop_front();
  return event;
}

std::optional<std::pair<int64_t, int64_t>> TestClient::nextDataUsage(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (dataUsage_.empty())
    if (!readOne(deadline)) return std::nullopt;
  auto usage = dataUsage_.front();
  dataUsage_.pop_front();
  return usage;
}

bool TestClient::waitForInvalidation(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!invalidated_)
    if (!readOne(deadline)) return false;
  return true;
}

void TunnelTest::SetUp() {
  // pid 1 is required because TearDown signals every process in the namespace with kill(-1).
  ASSERT_EQ(getpid(), 1) << "runs only inside its own namespaces (tests/e2e/sandbox_main.cc)";
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created path.
  char pattern[] = "/run/e2e.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  storePath_ = dir_ + "/dynamic-store.plist";
  socketPath_ = dir_ + "/" + kServiceName;
  const std::string source = QUILLON_SOURCE_DIR;

  // The seeded store: a primary service with State and Setup DNS entries and a global entry.
  PlistValue seeded = seededStore();
  ASSERT_TRUE(writeFile(storePath_, seeded.toXml()));

  const std::string openvpnDir = dir_ + "/openvpn";
  ASSERT_EQ(mkdir(openvpnDir.c_str(), 0700), 0);
  // Key generation is slow on a busy machine: the bounds here only catch a hung script.
  ASSERT_EQ(runProgram({source + "/scripts/e2e-fixture.sh", openvpnDir},
                       {"DYNAMIC_STORE_FILE=" + storePath_}, 120s),
            0);
  const auto credentials = readFile(openvpnDir + "/credentials");
  ASSERT_TRUE(credentials);
  // The first two whitespace-separated words are the username and password; an empty password
  // means the file was too short.
  std::istringstream(*credentials) >> username_ >> password_;
  ASSERT_FALSE(password_.empty());

  // Code signatures: the tests' throw-away PKI, and the test client signed for the requirement.
  const test_support::Signing signing(source, QUILLON_BINARY_DIR, dir_, QUILLON_SIGNING_TEAM);
  ASSERT_TRUE(signing.ok());
  anchors_ = signing.anchors();
  signedClientPath_ = signing.signedCopy(E2E_CLIENT_PATH, "signed-client", kClientIdentifier);
  ASSERT_FALSE(signedClientPath_.empty());
  unsignedClientPath_ = dir_ + "/unsigned-client";
  // copy_file fails if the target exists, which the fresh folder rules out.
  std::filesystem::copy_file(E2E_CLIENT_PATH, unsignedClientPath_);

  // The daemon's system log: a datagram socket of our own.
  logPath_ = dir_ + "/log";
  const std::string& logPath = logPath_;
  logSocket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(logSocket_, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero; the zero-initialised address supplies it,
  // since copy writes none.
  ASSERT_LT(logPath.size(), sizeof address.sun_path);
  logPath.copy(address.sun_path, logPath.size());
  ASSERT_EQ(bind(logSocket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The reader starts only after bind succeeds; TearDown sets its stop flag and joins it before
  // closing the socket.
  logReader_ = std::thread([this] { drainLog(); });

  // The server runs before the daemon, so the daemon's OpenVPN clients have something to reach.
  startServer();
  startDaemon();
}

void TunnelTest::startDaemon(const std::vector<std::string>& environment) {
  std::vector<std::string> all = {
      "XPC_SERVICE_DIR=" + dir_, "SYSLOG_SOCKET=" + logPath_, "DYNAMIC_STORE_FILE=" + storePath_,
      "QUILLON_TRUST_ANCHORS=" + anchors_,
      "QUILLON_MANAGEMENT_TIMEOUT_MS=" + std::to_string(kManagementBound.count()),
      "QUILLON_STOP_TIMEOUT_MS=" + std::to_string(kStopBound.count()),
      // The built DNS tool does not lie beside the built daemon: name it. OpenVPN is the
      // system's, the default.
      std::string("QUILLON_DNS_TOOLS=") + RESOLVERHOOK_PATH};
  // Caller entries come after the defaults.
  all.insert(all.end(), environment.begin(), environment.end());
  daemon_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{{HELPER_DAEMON_PATH}, all, dir_ + "/daemon.log"});
  ASSERT_TRUE(daemon_->started());
  // The daemon counts as ready once its socket file exists.
  ASSERT_TRUE(waitUntil([&] { return access(socketPath_.c_str(), F_OK) == 0; }, 20s))
      << "the daemon never opened " << socketPath_;
}

void TunnelTest::restartDaemon(const std::vector<std::string>& environment) {
  daemon_->signal(SIGKILL);
  ASSERT_TRUE(daemon_->waitForExit(20s));
  // The killed daemon's socket file stays; the new daemon replaces it.
  unlink(socketPath_.c_str());
  startDaemon(environment);
}

void TunnelTest::TearDown() {
  if (HasFailure()) {
    for (const char* name : {"/daemon.log", "/openvpn/server.log"}) {
      if (auto text = readFile(dir_ + name)) std::fprintf(stderr, "--- %s\n%s\n", name, text->c_str());
    }
    std::fprintf(stderr, "--- log socket\n");
    // The lock is needed because the drain thread may still be appending messages.
    std::lock_guard lock(logMutex_);
    for (const auto& message : logMessages_) std::fprintf(stderr, "%s\n", message.c_str());
  }
  if (daemon_) daemon_->stop();
  daemon_.reset();
  server_.reset();
  // We are the namespace's first process: end whatever is left (OpenVPN clients, test clients)
  // and reap it.
  if (getpid() == 1) {
    // As pid 1, kill(-1) reaches every other process in the namespace; waitpid loops until no
    // children are left to reap.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }
  // The reader sees the flag within about 100 ms (its poll timeout) or 50 ms while idle, so the
  // join ends soon.
  stopLogReader_ = true;
  if (logReader_.joinable()) logReader_.join();
  if (logSocket_ >= 0) close(logSocket_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::unique_ptr<TestClient> TunnelTest::startClient(bool signed_) {
  // The client gets the daemon socket, the openvpn binary, the client config and the DNS tool path
  // as arguments, and has no log file.
  auto process = std::make_unique<ChildProcess>(ChildProcess::Options{
      {signed_ ? signedClientPath_ : unsignedClientPath_, socketPath_, kOpenvpn,
       dir_ + "/openvpn/client.conf", RESOLVERHOOK_PATH},
      {},
      std::nullopt});
  EXPECT_TRUE(process->started());
  auto client = std::make_unique<TestClient>(std::move(process));
  // The daemon serves a client only after it has told it the tunnel state: once the version is
  // answered, every later callback reaches this client too.
  if (signed_) {
    // Only signed clients are expected to get a version; unsigned ones are left to be checked with
    // waitForInvalidation.
    EXPECT_EQ(client->version(), "3.0.0");
  }
  return client;
}

void TunnelTest::startServer() {
  server_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      {kOpenvpn, "--config", dir_ + "/openvpn/server.conf"}, {}, dir_ + "/openvpn/server.log"});
  ASSERT_TRUE(server_->started());
}

void TunnelTest::stopServer() {
  if (server_) server_->stop();
}

std::vector<pid_t> TunnelTest::openvpnClients() {
  // The daemon's OpenVPN clients are found by these two arguments on their command lines.
  return findProcesses({"--management-hold", dir_ + "/openvpn/client.conf"});
}

PlistValue::Dictionary TunnelTest::seededStore() const {
  const std::string service = kServiceId;
  return {
      {"State:/Network/Global/IPv4",
       PlistValue::Dictionary{{"PrimaryService", service}, {"Router", "192.0.2.1"}}},
      {"State:/Network/Global/DNS", dnsDictionary({"192.0.2.53"}, "home.example")},
      {"State:/Network/Service/" + service + "/DNS", dnsDictionary({"192.0.2.53", "192.0.2.54"})},
      {"Setup:/Network/Service/" + service + "/DNS", dnsDictionary({"198.51.100.53"})},
  };
}

PlistValue::Dictionary TunnelTest::store() const {
  const auto bytes = readFile(storePath_);
  // A missing file gives an empty dictionary. An unparsable one gives a single marker entry, so
  // comparisons fail visibly instead of matching an empty store.
  if (!bytes) return {};
  auto value = PlistValue::fromBytes(*bytes);
  if (!value || !value->asDictionary()) return {{"<unreadable store>", true}};
  return *value->asDictionary();
}

void TunnelTest::expectTunnelDns(const std::vector<std::string>& servers, bool ordered) const {
  const auto current = store();
  const std::string service = kServiceId;
  // The same servers must appear in the global entry and in both the State and Setup service
  // entries.
  for (const std::string& key : {std::string("State:/Network/Global/DNS"),
                                "State:/Network/Service/" + service + "/DNS",
                                "Setup:/Network/Service/" + service + "/DNS"}) {
    SCOPED_TRACE(key);
    const auto entry = current.find(key);
    ASSERT_NE(entry, current.end());
    const auto* dns = entry->second.asDictionary();
    ASSERT_NE(dns, nullptr);
    const auto addresses = dns->find("ServerAddresses");
    ASSERT_NE(addresses, dns->end());
    // A value that is not a string array reads as empty, which fails unless no servers are
    // expected.
    auto found = addresses->second.asStringArray().value_or(std::vector<std::string>{});
    auto expected = servers;
    // Unordered comparison sorts both lists, so {"b","a"} matches {"a","b"}.
    if (!ordered) {
      std::sort(found.begin(), found.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(found, expected);
    const auto metaData = dns->find("MetaData");
    ASSERT_NE(metaData, dns->end());
    // MetaData must be exactly the marker dictionary, with no other keys.
    EXPECT_EQ(metaData->second, PlistValue(PlistValue::Dictionary{{kToolMarker, true}}));
  }
}

void TunnelTest::expectSeededStore() const {
  // The whole store is compared, so any leftover key or marker fails the check.
  EXPECT_EQ(PlistValue(store()), PlistValue(seededStore()));
}

void TunnelTest::fillLogSocket() {
  const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(filler, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most sun_path size minus one characters are copied, and the zeroed address terminates the
  // path.
  logPath_.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Non-blocking sends go on until the queue refuses one. This only fills the socket while
  // setLogReading(false) has paused the drain thread.
  while (send(filler, "filler", 6, MSG_NOSIGNAL) == 6) {
  }
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  close(filler);
}

bool TunnelTest::waitForLogMessage(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(logMutex_);
  // The predicate rescans all messages on each wake-up and returns true at once if a matching
  // message already arrived.
  return logArrived_.wait_for(lock, timeout, [&] {
    for (const auto& message : logMessages_)
      if (message.find(text) != std::string::npos) return true;
    return false;
  });
}

void TunnelTest::drainLog() {
  while (!stopLogReader_) {
    // While reading is off the socket is left to fill, but the stop flag is still checked.
    if (!readLog_) {
      std::this_thread::sleep_for(50ms);  // idle while the test wants a full socket
      continue;
    }
    pollfd entry{logSocket_, POLLIN, 0};
    // The 100 ms poll bound lets the loop notice stopLogReader_ even when no datagram comes.
    if (poll(&entry, 1, 100) <= 0) continue;
    // A datagram larger than this buffer is cut short by recv.
    char datagram[65536];
    const ssize_t n = recv(logSocket_, datagram, sizeof datagram, 0);
    if (n < 0) continue;
    std::lock_guard lock(logMutex_);
    logMessages_.emplace_back(datagram, static_cast<size_t>(n));
    // Each new message wakes waitForLogMessage so it can rescan.
    logArrived_.notify_all();
  }
}

}  // namespace e2e
