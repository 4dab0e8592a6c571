// A stand-in for OpenVPN, driven by the file named after "--config". Lines of that file:
//   record <path>           append what happens here (argv, management lines, stdin, down)
//   print <text>            write text (\n: a line end) plus a line end to standard output,
//                           as its own chunk (written once the previous one has been read)
//   print_hex <hex>         write raw bytes to standard output, as their own chunk
//   print_cut <n> <text>    write text plus a line end as two chunks, cut after byte n
//   listen                  serve the "--management" socket (a Unix-domain socket: "--management
//                           <path> unix <password file>"), announce it as OpenVPN does
//                           (prints, listen and close_stdout happen in the file's order)
//   after_auth <line>       send this management line once the credentials came
//   listen_on <path>        listen (and announce) there instead of the "--management" socket
//   listen_quiet            serve the "--management" socket without announcing it
//   silent                  accept management connections and never say anything
//   ignore_term             ignore SIGTERM
//   core_dumps              a signal that dumps core does so, into the record's folder
//   exit_on_input <status> [<ms>]
//                           exit with this status once something arrives on standard input
//                           (after ms: a slow shutdown)
//   close_stdout            close standard output after the prints (and keep running)
//   exit <status> [<ms>]    exit with this status, after ms (default: at once)
// On SIGTERM or SIGINT it runs the "--down" command and exits with status 0; stdin is read and
// recorded throughout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int signalFd = -1;
std::string recordPath;

void record(const std::string& line) {
  if (recordPath.empty()) return;
  std::ofstream(recordPath, std::ios::app) << line << "\n";
}

// Each write is its own chunk: it goes only once the reader has taken what came before.
void writeOut(const std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int queued = 1; ioctl(1, FIONREAD, &queued) == 0 && queued > 0 &&
                       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)!write(1, bytes.data(), bytes.size());
}

std::string argAfter(const std::vector<std::string>& args, const std::string& flag, int offset) {
  for (size_t i = 0; i + offset < args.size(); ++i)
    if (args[i] == flag) return args[i + offset];
  return "";
}

void runDown(const std::vector<std::string>& args) {
  std::string command = argAfter(args, "--down", 1);
  if (command.empty()) return;
  std::istringstream words(command + " tun0 1500 1552 10.8.0.2 10.8.0.1 init");
  std::vector<std::string> parts;
  for (std::string w; words >> w;) parts.push_back(w);
  std::vector<char*> argv;
  for (auto& p : parts) argv.push_back(p.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  record("down " + command);
}

std::string trimLine(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::pair<std::string, std::string>> config;
  {
    std::ifstream in(argAfter(args, "--config", 1));
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      config.emplace_back(line.substr(0, space),
                          space == std::string::npos ? "" : line.substr(space + 1));
    }
  }
  auto has = [&](const std::string& key) {
    for (auto& [k, v] : config)
      if (k == key) return true;
    return false;
  };
  for (auto& [k, v] : config)
    if (k == "record") recordPath = v;
  if (has("core_dumps") && !recordPath.empty()) {
    const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &limit);
    (void)!chdir(recordPath.substr(0, recordPath.rfind('/')).c_str());
  }
  // Signals are set up before anything is recorded: a test that saw the first record may signal.
  // A signalfd shows a signal as soon as it is sent, so it orders with the other descriptors.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  if (has("ignore_term")) signal(SIGTERM, SIG_IGN);
  else sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  for (size_t i = 0; i < args.size(); ++i) record("argv " + std::to_string(i) + " " + args[i]);
  {
    struct stat self {};
    int open_fds = 0;
    for (int fd = 3; fd < 1024; ++fd)
      if (fstat(fd, &self) == 0) ++open_fds;
    record("extra_fds " + std::to_string(open_fds));
  }

  // Like OpenVPN: the management password is read from its file at start-up.
  std::string passwordFile = argAfter(args, "--management", 3);
  std::string managementPassword;
  if (!passwordFile.empty() && passwordFile.rfind("--", 0) != 0) {
    struct stat file {}, dir {};
    std::string folder = passwordFile.substr(0, passwordFile.rfind('/'));
    if (stat(passwordFile.c_str(), &file) == 0 && stat(folder.c_str(), &dir) == 0) {
      char modes[64];
      snprintf(modes, sizeof modes, "pwfile %o %u %o %u", file.st_mode & 07777, file.st_uid,
               dir.st_mode & 07777, dir.st_uid);
      record(modes);
    }
    std::ifstream(passwordFile) >> managementPassword;
  }

  signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

  int listener = -1;
  for (auto& [k, v] : config) {
    if (k == "print") {
      std::string text = v;
      for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\n");
      writeOut(text + "\n");
    }
    if (k == "print_hex") {
      std::string bytes;
      for (size_t i = 0; i + 1 < v.size(); i += 2)
        bytes += static_cast<char>(std::stoi(v.substr(i, 2), nullptr, 16));
      writeOut(bytes);
    }
    if (k == "print_cut") {
      const auto space = v.find(' ');
      const std::string text = v.substr(space + 1) + "\n";
      const size_t cut = std::stoul(v.substr(0, space));
      writeOut(text.substr(0, cut));
      writeOut(text.substr(cut));
    }
    if (k == "close_stdout") close(1);
    if (k == "listen" || k == "listen_on" || k == "listen_quiet") {
      const std::string path = k == "listen_on" ? v : argAfter(args, "--management", 1);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (argAfter(args, "--management", 2) != "unix" || path.size() >= sizeof addr.sun_path) {
        record("listen failed");
        return 3;
      }
      std::memcpy(addr.sun_path, path.data(), path.size());
      listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // As OpenVPN does: any earlier file goes, and the socket is made open to all (umask 0),
      // so that only its folder keeps others out.
      unlink(path.c_str());
      const mode_t mask = umask(0);
      const bool bound = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      umask(mask);
      if (!bound || listen(listener, 1) != 0) {
        record("listen failed");
        return 3;
      }
      if (k != "listen_quiet")
        writeOut("2024-01-01 00:00:00 MANAGEMENT: unix domain socket listening on " + path +
                 "\n");
    }
  }

  int exitStatus = -1;
  int exitAfterMs = -1;
  for (auto& [k, v] : config) {
    if (k != "exit") continue;
    std::istringstream words(v);
    words >> exitStatus;
    exitAfterMs = 0;
    words >> exitAfterMs;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exitAfterMs);

  int client = -1;
  bool stdinOpen = true;
  bool passwordAccepted = managementPassword.empty();
  std::string received;
  auto send = [&](const std::string& line) {
    if (client >= 0) (void)!write(client, line.data(), line.size());
  };
  for (;;) {
    std::vector<pollfd> fds;
    if (stdinOpen) fds.push_back({0, POLLIN, 0});
    fds.push_back({signalFd, POLLIN, 0});
    if (listener >= 0 && client < 0) fds.push_back({listener, POLLIN, 0});
    if (client >= 0) fds.push_back({client, POLLIN, 0});
    int timeout = -1;
    if (exitStatus >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready == 0 && exitStatus >= 0) {
      runDown(args);
      record("exit " + std::to_string(exitStatus));
      return exitStatus;
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == signalFd) {
        signalfd_siginfo info{};
        (void)!read(signalFd, &info, sizeof info);
        record("signal " + std::to_string(info.ssi_signo));
        // Like OpenVPN's shutdown: give the management client a moment to go first.
        for (int i = 0; client >= 0 && i < 20; ++i) {
          pollfd c{client, POLLIN, 0};
          if (poll(&c, 1, 50) > 0) {
            char buf[1024];
            if (read(client, buf, sizeof buf) <= 0) {
              record("mgmt-closed");
              close(client);
              client = -1;
            }
          }
        }
        runDown(args);
        record("exit 0");
        return 0;
      } else if (p.fd == 0) {
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) stdinOpen = false;
        else record("stdin " + std::string(buf, static_cast<size_t>(n)));
        for (auto& [k, v] : config) {
          if (n > 0 && k == "exit_on_input" && exitStatus < 0) {
            std::istringstream words(v);
            int status = 0, ms = 0;
            words >> status >> ms;
            if (ms == 0) {
              record("exit " + std::to_string(status));
              return status;
            }
            exitStatus = status;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
          }
        }
      } else if (p.fd == listener) {
        client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        record("mgmt-accepted");
        if (has("silent")) continue;
        if (!managementPassword.empty()) send("ENTER PASSWORD:");
        else send(">INFO:OpenVPN Management Interface Version 5\r\n>HOLD:Waiting for hold release:0\r\n");
      } else if (p.fd == client) {
        char buf[1024];
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) {
          record("mgmt-closed");
          close(client);
          client = -1;
          continue;
        }
        received.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = received.find('\n')) != std::string::npos;) {
          std::string line = trimLine(received.substr(0, end));
          received.erase(0, end + 1);
          if (!passwordAccepted) {
            passwordAccepted = line == managementPassword;
            record(passwordAccepted ? "mgmt-password ok" : "mgmt-password bad");
            if (passwordAccepted) {
              send("SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5\r\n>HOLD:Waiting for hold release:0\r\n");
            } else {
              send("ERROR: bad password\r\n");
              close(client);
              client = -1;
              break;
            }
            continue;
          }
          record("mgmt " + line);
          send("SUCCESS: ok\r\n");
          if (line == "hold release") send(">PASSWORD:Need 'Auth' username/password\r\n");
          if (line.rfind("password ", 0) == 0)
            for (auto& [k, v] : config)
              if (k == "after_auth") send(v + "\r\n");
        }
      }
    }
  }
}
