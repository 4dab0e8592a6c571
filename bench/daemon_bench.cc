// The daemon measured whole, through its IPC socket, against floors built from the same parts:
//   connect latency: a client's connect request until OpenVPN receives "hold release", beside a
//     floor that launches the same OpenVPN stand-in and drives the same dialogue itself;
//   fan-out: 63 clients (one user's cap with the asking one), 10,000 data-usage callbacks each, beside a bare sender
//     of the same messages over SOCK_SEQPACKET; the daemon's resident memory with those clients;
//   idle cost: the daemon's CPU time over 10 s without client or tunnel, and with a tunnel whose
//     OpenVPN sends a byte count every second.
// The OpenVPN stand-in is this program run with OpenVPN's options (see fakeOpenvpn): it makes its
// management socket (a Unix-domain socket, as the daemon asks), announces it at once and stamps
// each event with CLOCK_MONOTONIC into a report file.
// The daemon gets a runtime folder of its own, so that its start-up sweep meets no other daemon's
// runs. Needs root (the daemon runs only root's programs) and a signature the daemon accepts
// (scripts/bench.sh signs a copy with a throw-away PKI).
// Usage: bench_daemon [--quick]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/samples.h"
#include "client/helper_client.h"
#include "helper/helper_delegate_protocol.h"
#include "platform/xpc/wire_message.h"

extern char** environ;

namespace {

int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Returns the argument `offset` places after the first match of `flag`. The bound i + offset <
// size keeps the index in range, so a flag too near the end counts as absent and gives "". With
// {"--management", "/s", "unix", "/p"}, offset 3 gives "/p".
std::string argAfter(const std::vector<std::string>& args, const std::string& flag, size_t offset) {
  for (size_t i = 0; i + offset < args.size(); ++i)
    if (args[i] == flag) return args[i + offset];
  return "";
}

// Loops because write may accept fewer bytes than asked. It gives up without a report on an error
// or a zero write, so a peer that has gone can be left with part of a line.
void writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// ---- The OpenVPN stand-in. Config lines: "report <path>", "burst <n>", "every <ms>".
int fakeOpenvpn(const std::vector<std::string>& args) {
  // Each config line is a key, whitespace, then the rest of the line as its value. A repeated key
  // overwrites the earlier one.
  std::map<std::string, std::string> config;
  {
    std::ifstream in(argAfter(args, "--config", 1));
    std::string key, value;
    while (in >> key && std::getline(in >> std::ws, value)) config[key] = value;
  }
  const std::string reportPath = config["report"];
  // Opens, appends and closes for each event, so nothing stays buffered in this process while the
  // measuring side rereads the file.
  auto report = [&](const std::string& event) {
    const std::string line = event + " " + std::to_string(nowNs()) + "\n";
    const int fd = open(reportPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) writeAll(fd, line), close(fd);
  };
  report("start");
  // A missing key gives 0: no burst after authentication, and no periodic byte counts.
  const int burst = config.count("burst") ? std::atoi(config["burst"].c_str()) : 0;
  const int everyMs = config.count("every") ? std::atoi(config["every"].c_str()) : 0;
  std::string password;
  // The fourth management argument is a password file, unless it is absent or is the next option
  // (it starts with '-'). Only its first whitespace-delimited word is read.
  if (const std::string file = argAfter(args, "--management", 3); !file.empty() && file[0] != '-')
    std::ifstream(file) >> password;

  signal(SIGPIPE, SIG_IGN);
  const std::string path = argAfter(args, "--management", 1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only "unix" is accepted. The path must leave room for the terminating NUL that the zeroed
  // address supplies. Exit code 3 marks a set-up failure.
  if (argAfter(args, "--management", 2) != "unix" || path.size() >= sizeof addr.sun_path) return 3;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Removes a leftover socket file; bind fails on an existing path.
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0)
    return 3;
  // The announcement goes to stdout. floorConnect reads that stream until this exact text, ending
  // with the socket path and a newline.
  writeAll(1, "2024-01-01 00:00:00 MANAGEMENT: unix domain socket listening on " + path + "\n");
  // Exactly one client is accepted; the listener is never accepted on again.
  const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return 4;
  report("accepted");
  // Without a password file, the greeting and hold notice go out at once. Otherwise the prompt is
  // sent with no line end, so readers must search for its text, not for a line.
  bool authorised = password.empty();
  writeAll(client, authorised ? ">INFO:OpenVPN Management Interface Version 5\r\n>HOLD:Waiting for hold release:0\r\n"
                              : "ENTER PASSWORD:");
  std::string received;
  bool tunnel = false;
  int64_t count = 0;
  for (;;) {
    pollfd fds[2] = {{client, POLLIN, 0}, {0, POLLIN, 0}};
    // The timeout applies only once the tunnel is up and "every" is positive; otherwise poll
    // blocks. Each timeout sends a cumulative byte count: the third tick sends
    // ">BYTECOUNT:3000,1500".
    const int ready = poll(fds, 2, tunnel && everyMs > 0 ? everyMs : -1);
    if (ready == 0) {
      ++count;
      writeAll(client, ">BYTECOUNT:" + std::to_string(count * 1000) + "," + std::to_string(count * 500) + "\r\n");
      continue;
    }
    if (fds[1].revents) {
      char buffer[256];
      if (read(0, buffer, sizeof buffer) <= 0) fds[1].fd = -1;  // ":quit" and end of input
    }
    if (!fds[0].revents) continue;
    char buffer[4096];
    const ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) return 0;
    received.append(buffer, static_cast<size_t>(n));
    // Partial reads accumulate in `received`. Each complete newline-terminated line is taken off
    // the front, and a trailing CR is dropped, so both CRLF and LF endings work.
    for (size_t end; (end = received.find('\n')) != std::string::npos;) {
      std::string line = received.substr(0, end);
      received.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The first line after a password prompt is taken as the answer to it; the reply then
      // carries the greeting and hold notice.
      if (!authorised) {
        authorised = line == password;
        writeAll(client, "SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5\r\n>HOLD:Waiting for hold release:0\r\n");
        continue;
      }
      // Every command gets a success reply, including "state on" and "bytecount 1".
      writeAll(client, "SUCCESS: ok\r\n");
      // The release is stamped first; the credential request that follows is what the daemon
      // answers next.
      if (line == "hold release") {
        report("hold-release");
        writeAll(client, ">PASSWORD:Need 'Auth' username/password\r\n");
      }
      // Credentials lead to a connected state and the "auth" stamp. Then `burst` byte counts (1,1
      // up to burst,burst) go out in a single write, and periodic counts start.
      if (line.rfind("password ", 0) == 0) {
        writeAll(client, ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,203.0.113.5,1194,,\r\n");
        report("auth");
        std::string lines;
        for (int i = 1; i <= burst; ++i)
          lines += ">BYTECOUNT:" + std::to_string(i) + "," + std::to_string(i) + "\r\n";
        writeAll(client, lines);
        tunnel = true;
      }
    }
  }
}

// ---- Measuring side.

std::optional<int64_t> waitForEvent(const std::string& reportPath, const std::string& event,
                                    std::chrono::milliseconds timeout) {
  // Rereads the whole report every 200 µs until the deadline and returns the stamp of the first
  // line named `event`. This depends on writeConfig having deleted stamps from earlier launches.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(reportPath);
    std::string name;
    int64_t at;
    while (in >> name >> at)
      if (name == event) return at;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

// Delegate for daemon callbacks. Disconnects are counted under a mutex with a condition variable
// so waiters wake up; data-usage counts are atomics, so the polling main thread reads them without
// the lock.
class Counter : public HelperDelegateProtocol {
 public:
  void openvpnConnect(const std::optional<std::string>&) override {}
  void openvpnDisconnect(const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    ++disconnects_;
    changed_.notify_all();
  }
  void openvpnError(const std::optional<std::string>&) override {}
  void openvpnReconnect(const std::optional<std::string>&) override {}
  void openvpnDataUsage(int64_t, int64_t) override {
    // Stamps the moment the usage count reaches the expected number. After expect(10000), the
    // 10000th callback sets doneAt and later ones leave it alone.
    const int64_t n = ++usages_;
    if (n == expected_) doneAt_ = nowNs();
  }
  // Called before each fan-out run. doneAt 0 means "not reached yet"; expected_ starts at -1, so
  // nothing is stamped before the first expect.
  void expect(int64_t n) { usages_ = 0, expected_ = n, doneAt_ = 0; }
  int64_t doneAt() const { return doneAt_; }
  int64_t usages() const { return usages_; }
  // Waits for a total rather than for one more event, so a disconnect that arrived before the wait
  // began still satisfies it.
  bool waitForDisconnects(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return disconnects_ >= n; });
  }
  int disconnects() {
    std::lock_guard lock(mutex_);
    return disconnects_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int disconnects_ = 0;
  std::atomic<int64_t> usages_{0}, expected_{-1}, doneAt_{0};
};

// The child gets this process's environment with extraEnv appended. stdout and stdin are
// redirected only when descriptors are given. argv[0] must be a path, since posix_spawn does not
// search PATH. Returns -1 on failure.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            int stdoutFd = -1, int stdinFd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr), e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Context switches of every thread of a process: how often it woke up.
int64_t wakeUps(pid_t pid) {
  // Adds up both ctxt_switches lines (voluntary and nonvoluntary) of each thread under
  // /proc/<pid>/task. A missing directory is ignored and yields 0.
  int64_t n = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.find("ctxt_switches:") != std::string::npos) n += std::atoll(line.c_str() + line.find(':') + 1);
  }
  return n;
}

// CPU time of every thread of a process, in nanoseconds (schedstat), and in clock ticks.
std::pair<int64_t, int64_t> cpuTime(pid_t pid) {
  // The first schedstat field of each thread is its time on CPU in nanoseconds; the sum covers the
  // threads alive at the time of reading.
  int64_t ns = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::ifstream in(task.path() / "schedstat");
    int64_t onCpu = 0;
    in >> onCpu;
    ns += onCpu;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Parsing starts after the last ')', so a command name containing spaces or parentheses cannot
  // shift the fields. The "+ 2" skips ") ". The next field is number 3 (state), which makes 14 and
  // 15 user and system ticks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  int64_t ticks = 0;
  for (int i = 3; fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());
  return {ns, ticks};
}

double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

void writeConfig(const std::string& path, const std::string& report, int burst, int everyMs) {
  std::ofstream(path) << "report " << report << "\nburst " << burst << "\nevery " << everyMs << "\n";
  // Deleting the report means the next waitForEvent sees only stamps from the next launch.
  std::filesystem::remove(report);
}

// The floor of the connect latency: what the daemon does on the wire, with nothing of it around:
// a private folder with a password file, the stand-in launched with the same management options,
// its announcement read, then its socket connected, the password prompt answered and the hold
// released with the daemon's three writes.
std::optional<double> floorConnect(const std::string& folder, const std::string& config,
                                   const std::string& report, int64_t& start) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  // The clock starts before the folder and password file are made, so the floor pays for the same
  // set-up as the daemon's path.
  start = nowNs();
  std::string pattern = folder + "/floor.XXXXXX";
  if (!mkdtemp(pattern.data())) return std::nullopt;
  const std::string run = pattern, socketPath = run + "/socket", passwordFile = run + "/password";
  const std::string password(64, 'p');
  {
    // O_EXCL and mode 0600 ensure a new file readable by its owner alone.
    const int fd = open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) writeAll(fd, password + "\n"), close(fd);
  }
  const pid_t pid =
      spawn({self(), "--config", config, "--management", socketPath, "unix", passwordFile}, {}, out[1]);
  close(out[1]);
  std::string text;
  char buffer[1024];
  // Ends on the announcement or on end of file. In the latter case connect fails and the result
  // stays empty.
  while (text.find("MANAGEMENT: unix domain socket listening on " + socketPath + "\n") == std::string::npos) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sun_path - 1 bytes are copied, so the zeroed address keeps a terminating NUL.
  std::memcpy(addr.sun_path, socketPath.data(), std::min(socketPath.size(), sizeof addr.sun_path - 1));
  std::optional<double> result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Searches only the bytes read by this call; anything past the mark is discarded.
    auto readUntil = [&](const std::string& mark) {
      std::string lines;
      while (lines.find(mark) == std::string::npos) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        lines.append(buffer, static_cast<size_t>(n));
      }
      return true;
    };
    // The answer, then the three writes in the daemon's order: state on, bytecount 1, hold
    // release. The result is microseconds: stamp minus start in ns, divided by 1e3.
    if (readUntil("ENTER PASSWORD:")) {
      writeAll(fd, password + "\r\n");
      if (readUntil(">HOLD:")) {
        writeAll(fd, "state on\r\n");
        writeAll(fd, "bytecount 1\r\n");
        writeAll(fd, "hold release\r\n");
        if (const auto at = waitForEvent(report, "hold-release", std::chrono::seconds(5)))
          result = (*at - start) / 1e3;
      }
    }
  }
  close(fd);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  std::filesystem::remove_all(run);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!argAfter(args, "--management", 1).empty()) return fakeOpenvpn(args);
  // Only the first argument is checked for --quick.
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  signal(SIGPIPE, SIG_IGN);

  // A per-process folder, so concurrent runs do not collide.
  const auto folder = std::filesystem::temp_directory_path() / ("bench-daemon-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string config = (folder / "openvpn.conf").string();
  const std::string report = (folder / "report").string();
  // The daemon's own runtime folder: each run's private folder goes in it.
  const std::string runtime = (folder / "run").string();
  std::filesystem::create_directories(runtime);

  // The system log: a datagram socket, drained so the daemon's log writes never back up.
  const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un logAddr{};
  logAddr.sun_family = AF_UNIX;
  std::snprintf(logAddr.sun_path, sizeof logAddr.sun_path, "%s", (folder / "log").c_str());
  bind(log, reinterpret_cast<sockaddr*>(&logAddr), sizeof logAddr);
  std::thread([log] {
    char buffer[65536];
    while (recv(log, buffer, sizeof buffer, 0) >= 0) {
    }
  }).detach();

  // This program is the OpenVPN stand-in; /bin/true serves as the DNS tool.
  const pid_t daemon = spawn({HELPER_DAEMON_PATH},
                             {"XPC_SERVICE_DIR=" + folder.string(), "SYSLOG_SOCKET=" + (folder / "log").string(),
                              "QUILLON_RUNTIME_DIR=" + runtime, "QUILLON_OPENVPN_PROGRAMS=" + self(),
                              "QUILLON_DNS_TOOLS=/bin/true"});
  // The service socket shows up once the daemon is ready. The wait is up to 500 × 10 ms = 5 s; if
  // it never appears, the connect below fails.
  const std::string service = (folder / HelperClient::kServiceName).string();
  for (int i = 0; i < 500 && !std::filesystem::exists(service); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Stops and reaps the daemon, removes the folder, and passes the status through, so main can
  // return finish(x).
  auto finish = [&](int status) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::filesystem::remove_all(folder);
    return status;
  };

  // Idle, no client and no tunnel.
  const int idleSeconds = quick ? 1 : 10;
  Samples idle{"daemon idle " + std::to_string(idleSeconds) + " s, no client, no tunnel: CPU", "ticks", {}, "", 0, ""};
  {
    const auto before = cpuTime(daemon);
    const int64_t woken = wakeUps(daemon);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const auto after = cpuTime(daemon);
    // Ticks are utime + stime after minus before. The note adds schedstat time in µs and the
    // wake-up count.
    idle.values.push_back(static_cast<double>(after.second - before.second));
    idle.note = std::to_string((after.first - before.first) / 1000) + " us on CPU, " +
                std::to_string(wakeUps(daemon) - woken) + " thread wake-ups";
  }

  auto counter = std::make_shared<Counter>();
  auto client = HelperClient::connect(service, counter);
  // A reply other than "3.0.0", or no reply, is taken to mean this client was turned away; the
  // idle result is still printed.
  if (!client || client->getVersion(std::chrono::seconds(5)) != std::optional<std::string>("3.0.0")) {
    idle.print();
    std::fprintf(stderr, "the daemon did not accept this client (is this copy signed?)\n");
    return finish(1);
  }
  // Counts from the current total, so the wait ends only on the disconnect this request causes, or
  // after 5 s.
  auto disconnectTunnel = [&] {
    const int seen = counter->disconnects();
    client->openvpnDisconnect();
    counter->waitForDisconnects(seen + 1, std::chrono::seconds(5));
  };

  // Connect latency, interleaved with its floor.
  // Where the time goes: request to stand-in start, start to management accept, accept to release.
  auto split = [&](int64_t start, std::vector<double>& a, std::vector<double>& b, std::vector<double>& c) {
    // Each wait is up to 1 s. The three stamps come from one launch, because the report was
    // cleared before it.
    const auto started = waitForEvent(report, "start", std::chrono::seconds(1));
    const auto accepted = waitForEvent(report, "accepted", std::chrono::seconds(1));
    const auto released = waitForEvent(report, "hold-release", std::chrono::seconds(1));
    if (!started || !accepted || !released) return;
    a.push_back((*started - start) / 1e3);
    b.push_back((*accepted - *started) / 1e3);
    c.push_back((*released - *accepted) / 1e3);
  };
  // Takes a copy and sorts it. An even count gives the upper middle: {1,2,3,4} gives 3. Empty
  // gives 0.
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto breakdown = [&](const std::vector<double>& a, const std::vector<double>& b, const std::vector<double>& c) {
    // snprintf cuts a longer line at 159 characters.
    char text[160];
    std::snprintf(text, sizeof text, "medians: to OpenVPN start %.0f us, start to mgmt accept %.0f us, accept to hold release %.0f us",
                  median(a), median(b), median(c));
    return std::string(text);
  };
  auto measureConnect = [&](Samples& floorLatency, Samples& latency, int runs) {
    std::vector<double> toStart, toAccept, toRelease, floorToStart, floorToAccept, floorToRelease;
    // Daemon CPU across all runs, including the floor legs, during which the daemon sits idle.
    const auto cpuBefore = cpuTime(daemon);
    for (int i = 0; i < runs; ++i) {
      // Rewritten before each leg, which also clears the report, so the floor's stamps and the
      // daemon's stamps never mix.
      writeConfig(config, report, 0, 0);
      int64_t floorStart = 0;
      const auto floorUs = floorConnect(folder.string(), config, report, floorStart);
      if (floorUs) {
        floorLatency.values.push_back(*floorUs);
        split(floorStart, floorToStart, floorToAccept, floorToRelease);
      }
      writeConfig(config, report, 0, 0);
      const int64_t start = nowNs();
      client->openvpnConnect("bench", self(), config, "/bin/true", std::vector<std::string>{"10.8.0.1"},
                             "user", "password");
      if (const auto at = waitForEvent(report, "hold-release", std::chrono::seconds(5))) {
        latency.values.push_back((*at - start) / 1e3);
        // Each run is compared with its own floor run, e.g. 900 µs against 600 µs gives 1.5.
        if (floorUs && *floorUs > 0) latency.pairedRatios.push_back(latency.values.back() / *floorUs);
        split(start, toStart, toAccept, toRelease);
      } else
        latency.note = "some runs never reached hold release";
      disconnectTunnel();
    }
    floorLatency.note = breakdown(floorToStart, floorToAccept, floorToRelease);
    // What of the difference is the daemon's own work, and what is waiting for a hand-off.
    if (latency.note.empty())
      latency.note = breakdown(toStart, toAccept, toRelease) + "; daemon CPU per connect and disconnect " +
                     std::to_string((cpuTime(daemon).first - cpuBefore.first) / 1000 / std::max(runs, 1)) + " us";
    floorLatency.print();
    latency.print();
  };
  // The floor's medians swing on a busy machine: enough runs to make them settle.
  const int connectRuns = quick ? 3 : 60;
  {
    Samples floorLatency{"floor: launch stand-in, drive dialogue to hold release", "us", {}, "", 0, ""};
    Samples latency{"connect request to hold release at OpenVPN", "us", {}, floorLatency.name, 1.1, ""};
    measureConnect(floorLatency, latency, connectRuns);
  }

  // Idle with a tunnel whose OpenVPN sends a byte count every second.
  Samples tunnelIdle{"daemon " + std::to_string(idleSeconds) + " s with tunnel, byte count every 1 s: CPU", "ms", {}, "", 5, ""};
  {
    // No burst, and a byte count every 1000 ms once the tunnel is up.
    writeConfig(config, report, 0, 1000);
    client->openvpnConnect("bench", self(), config, "/bin/true", std::nullopt, "user", "password");
    // The "auth" stamp means credentials were sent. The 200 ms pause lets connection work finish
    // before measuring. If the stamp never comes, tunnelIdle has no values.
    if (waitForEvent(report, "auth", std::chrono::seconds(5))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto before = cpuTime(daemon);
      const int64_t woken = wakeUps(daemon);
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
      const auto after = cpuTime(daemon);
      // ns / 1e6 gives ms.
      tunnelIdle.values.push_back((after.first - before.first) / 1e6);
      tunnelIdle.note = std::to_string(after.second - before.second) + " ticks, " +
                        std::to_string(wakeUps(daemon) - woken) + " thread wake-ups";
    }
    disconnectTunnel();
  }
  idle.print();
  tunnelIdle.print();

  // Fan-out to as many clients as one user may hold (the daemon's per-user cap, 64, less the
  // connection that asks for the tunnel), and the daemon's memory with them.
  const double beforeClients = residentMiB(daemon);
  // 63, plus the main client, fills the cap of 64.
  const int clients = 63;
  const int messages = quick ? 1000 : 10000;
  std::vector<std::shared_ptr<Counter>> counters;
  std::vector<std::unique_ptr<HelperClient>> connections;
  for (int i = 0; i < clients; ++i) {
    counters.push_back(std::make_shared<Counter>());
    connections.push_back(HelperClient::connect(service, counters.back()));
    // The round trip confirms the daemon accepted this connection before anything is measured; the
    // reply itself is ignored.
    connections.back()->getVersion(std::chrono::seconds(5));  // accepted and in the daemon's set
  }
  Samples fanFloor{"floor: bare SOCK_SEQPACKET sender, same messages", "ms", {}, "", 0, ""};
  Samples fanOut{"fan-out: " + std::to_string(messages) + " data usages to " + std::to_string(clients) + " clients", "ms", {},
                 fanFloor.name, 2, ""};
  Samples memory{"daemon resident memory, " + std::to_string(clients) + " clients", "MiB", {}, "", 16, ""};
  // Resident memory with every client connected, before any fan-out.
  const double withClients = residentMiB(daemon);
  const int fanRuns = quick ? 1 : 3;
  for (int run = 0; run < fanRuns; ++run) {
    for (auto& c : counters) c->expect(messages);
    writeConfig(config, report, messages, 0);
    client->openvpnConnect("bench", self(), config, "/bin/true", std::nullopt, "user", "password");
    // "auth" is stamped just before the burst is written, so fan-out time runs from there to the
    // last client's final callback.
    const auto sent = waitForEvent(report, "auth", std::chrono::seconds(10));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool all = false;
    // Checks every 1 ms, for up to 120 s, until each counter has its stamp.
    while (!all && std::chrono::steady_clock::now() < deadline) {
      all = true;
      for (auto& c : counters) all = all && c->doneAt() != 0;
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (sent && all) {
      int64_t last = 0;
      // The latest finish across clients, minus the send stamp, in ms.
      for (auto& c : counters) last = std::max(last, c->doneAt());
      fanOut.values.push_back((last - *sent) / 1e6);
    } else {
      // On a timeout, the note records the smallest number of messages any client received.
      int64_t fewest = messages;
      for (auto& c : counters) fewest = std::min(fewest, c->usages());
      fanOut.note = "not every client got every message within 120 s (fewest " + std::to_string(fewest) + ")";
    }
    // Resident memory after each fan-out, taken while the tunnel is still up.
    memory.values.push_back(residentMiB(daemon));
    disconnectTunnel();

    // The floor: one sender, the same receivers, the daemon's own wire message for each callback.
    std::vector<std::string> wire;
    for (int i = 1; i <= messages; ++i)
      wire.push_back(platform::xpc::WireMessage::call("openvpnDataUsage:bytesOut:",
                                                      {platform::PlistValue(int64_t{i}), platform::PlistValue(int64_t{i})})
                         .encode());
    std::vector<std::array<int, 2>> pairs(clients);
    // One SOCK_SEQPACKET pair per client; failures go unchecked.
    for (auto& p : pairs) socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p.data());
    const int64_t start = nowNs();
    std::vector<std::thread> receivers;
    for (auto& p : pairs)
      receivers.emplace_back([fd = p[1], messages] {
        char buffer[platform::xpc::kMaxMessageSize];
        for (int got = 0; got < messages && recv(fd, buffer, sizeof buffer, 0) > 0;) ++got;
      });
    // A single sender in message order, one client after another. send can block on a full queue
    // until that receiver catches up.
    for (const auto& bytes : wire)
      for (auto& p : pairs) send(p[0], bytes.data(), bytes.size(), 0);
    for (auto& t : receivers) t.join();
    // The time includes starting and joining the receiver threads.
    fanFloor.values.push_back((nowNs() - start) / 1e6);
    for (auto& p : pairs) close(p[0]), close(p[1]);
  }
  // After 1 s, memory is read again, to show whether usage falls back once the fan-outs are over.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  char stages[200];
  std::snprintf(stages, sizeof stages,
                "before clients %.1f MiB, %d clients connected %.1f MiB, after the fan-outs %.1f MiB, 1 s later %.1f MiB",
                beforeClients, clients, withClients, memory.values.empty() ? 0.0 : memory.values.back(), residentMiB(daemon));
  memory.note = stages;
  // The reported value is the memory with clients connected. The last post-fan-out reading appears
  // only in the note.
  memory.values = {withClients};
  fanFloor.print();
  fanOut.print();
  memory.print();
  // Client connections close before the daemon is stopped.
  connections.clear();
  client.reset();
  return finish(0);
}
