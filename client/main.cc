// quillon-client: a small command-line client of the helper daemon.
//
//   quillon-client [--socket PATH] version
//   quillon-client [--socket PATH] watch [--duration SECONDS]
//   quillon-client [--socket PATH] [connect] --domain TEXT --openvpn PATH --config PATH
//                  --dns-tool PATH [--dns A,B,...] [--username NAME] [--password-file FILE]
//                  [--duration SECONDS]
//   quillon-client [--socket PATH] disconnect
//
// Each callback is printed as one line: "openvpnConnect: <domain>", "openvpnDisconnect: <domain>",
// "openvpnError: <domain>", "openvpnReconnect: <domain>", "openvpnDataUsage: <in> <out>".
// --dns "" sends an empty list; without --dns the list is absent. The password is read from the
// first line of --password-file, else from $QUILLON_PASSWORD, and never from the command line,
// where every user could read it.
// `connect` runs until SIGINT or SIGTERM, the end of its standard input, or --duration seconds
// (standard input is then not watched); it then asks the daemon to disconnect and waits for the
// stop to finish. `watch` prints callbacks until the same events, without asking anything.
// Exit status: 0 done, 1 the daemon could not be reached or ended the connection, 2 usage.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/callback_printer.h"
#include "client/helper_client.h"

namespace {

using namespace std::chrono_literals;

// Generous: a stop may wait for OpenVPN's own shutdown and its down command.
constexpr auto kStopWait = 90s;

int usage() {
  std::fputs(
      "usage: quillon-client [--socket PATH] version\n"
      "       quillon-client [--socket PATH] watch [--duration SECONDS]\n"
      "       quillon-client [--socket PATH] [connect] --domain TEXT --openvpn PATH --config PATH\n"
      "                      --dns-tool PATH [--dns A,B,...] [--username NAME]\n"
      "                      [--password-file FILE] [--duration SECONDS]\n"
      "       quillon-client [--socket PATH] disconnect\n",
      stderr);
  return 2;
}

// Prints each callback as a line and remembers the last state told.
class Printer : public CallbackPrinter {
 public:
  // Waits until the last state told is a disconnect, at most `timeout`.
  bool waitForDisconnect(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lastState_ == "openvpnDisconnect"; });
  }

 protected:
  void didPrintState(const std::string& name) override {
    std::lock_guard lock(mutex_);
    lastState_ = name;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string lastState_;
};

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || rest != text.data() + text.size() || seconds < 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// Waits for SIGINT/SIGTERM, the end of the connection, the duration, or (without a duration)
// the end of standard input. True unless the connection ended.
bool waitForStop(int signals, int ended, std::optional<std::chrono::milliseconds> duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration.value_or(0ms);
  bool watchStdin = !duration;
  for (;;) {
    int timeout = -1;
    if (duration) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return true;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[3] = {{signals, POLLIN, 0}, {ended, POLLIN, 0}, {watchStdin ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) continue;
    if (fds[1].revents) return false;
    if (fds[0].revents) return true;
    if (fds[2].revents) {
      char buffer[4096];
      const ssize_t n = read(0, buffer, sizeof(buffer));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socketPath = HelperClient::defaultSocketPath();
  std::string command;
  std::map<std::string, std::string> options;
  static const char* const kValued[] = {"--socket", "--duration", "--domain", "--openvpn", "--config",
                                        "--dns-tool", "--dns", "--username", "--password-file"};
  for (size_t i = 0; i < args.size(); ++i) {
    bool valued = false;
    for (const char* name : kValued) valued |= args[i] == name;
    if (valued) {
      if (i + 1 >= args.size()) return usage();
      options[args[i]] = args[i + 1];
      ++i;
    } else if (command.empty() && args[i].rfind("--", 0) != 0) {
      command = args[i];
    } else {
      return usage();
    }
  }
  // The connect options alone mean connect.
  if (command.empty() && options.count("--domain")) command = "connect";
  if (options.count("--socket")) socketPath = options["--socket"];
  std::optional<std::chrono::milliseconds> duration;
  if (options.count("--duration")) {
    duration = parseSeconds(options["--duration"]);
    if (!duration) return usage();
  }
  const bool connecting = command == "connect";
  if (command != "version" && command != "watch" && !connecting && command != "disconnect") {
    return usage();
  }
  if (connecting) {
    for (const char* required : {"--domain", "--openvpn", "--config", "--dns-tool"})
      if (!options.count(required)) return usage();
  }

  std::optional<std::string> password;
  if (options.count("--password-file")) {
    std::ifstream file(options["--password-file"]);
    std::string line;
    if (!file || !std::getline(file, line)) {
      std::fprintf(stderr, "quillon-client: cannot read %s\n", options["--password-file"].c_str());
      return 2;
    }
    password = line;
  } else if (const char* fromEnvironment = std::getenv("QUILLON_PASSWORD")) {
    password = fromEnvironment;
  }

  // Signals are taken through a descriptor; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  const int ended = eventfd(0, EFD_CLOEXEC);

  auto printer = std::make_shared<Printer>();
  auto client = HelperClient::connect(socketPath, printer, [ended] {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(ended, &one, sizeof(one));
  });
  if (!client) {
    std::fprintf(stderr, "quillon-client: cannot connect to %s\n", socketPath.c_str());
    return 1;
  }

  if (command == "version") {
    const auto version = client->getVersion(5000ms);
    if (!version) {
      std::fputs("quillon-client: no version (refused or no answer)\n", stderr);
      return 1;
    }
    std::printf("%s\n", version->c_str());
    return 0;
  }

  if (connecting) {
    std::optional<std::vector<std::string>> dns;
    if (options.count("--dns")) dns = splitCommas(options["--dns"]);
    const auto username = options.count("--username") ? std::optional(options["--username"]) : std::nullopt;
    client->openvpnConnect(options["--domain"], options["--openvpn"], options["--config"],
                           options["--dns-tool"], dns, username, password);
  }
  if (command != "disconnect" && !waitForStop(signals, ended, duration)) {
    std::fputs("quillon-client: the daemon ended the connection\n", stderr);
    return 1;
  }
  if (command == "watch") return 0;

  client->openvpnDisconnect();
  // Requests run in order on the daemon, so this answer comes once the stop has finished.
  if (!client->getVersion(std::chrono::duration_cast<std::chrono::milliseconds>(kStopWait))) {
    std::fputs("quillon-client: the daemon did not finish the disconnect\n", stderr);
    return 1;
  }
  if (connecting) printer->waitForDisconnect(3000ms);
  return 0;
}
