/*
 * Spawns and drives test child processes, and also runs whole programs and searches /proc.
 * readLine, readAll and waitForLine all pull bytes through fillBuffer into one shared buffer, so
 * output that one of them consumes is not seen by the others. waitForExit caches the wait status,
 * and once it is set, signal sends nothing and the destructor neither kills nor waits.
 * runProgramForOutput ties these together: start, close input, read to end, reap.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// The map is keyed by variable name, so an added entry replaces the inherited one. For example,
// PATH=/bin in environ with PATH=/x added leaves only PATH=/x, and the result is sorted by name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& added) {
  std::map<std::string, std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    entries[text.substr(0, text.find('='))] = text;
  }
  for (const auto& text : added) entries[text.substr(0, text.find('='))] = text;
  std::vector<std::string> merged;
  for (auto& [name, text] : entries) merged.push_back(std::move(text));
  return merged;
}

// The pointers point into `strings`, which must stay alive and unresized until execve; the
// trailing null ends argv or envp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The result is clamped at zero because poll waits without end on a negative timeout, and a
  // deadline that has passed gives a negative count.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
  if (options.arguments.empty()) return;
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // Close-on-exec keeps the parent's pipe ends out of the executed program; the copies that dup2
  // makes in the child as descriptors 0 to 2 lack the flag.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  int outputFd = -1;
  if (options.inheritOutput) {
    // Nothing to redirect.
  } else if (options.outputFile) {
    outputFd = open(options.outputFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  } else if (pipe2(out, O_CLOEXEC) == 0) {
    outputFd = out[1];
  }
  if (outputFd < 0 && !options.inheritOutput) {
    close(in[0]);
    close(in[1]);
    return;
  }
  auto arguments = options.arguments;
  std::vector<std::string> added = options.environment;
  if (options.listenDescriptor) {
    added.push_back("LISTEN_FDS=1");
    // Filled in by the child with its own process id.
    added.push_back("LISTEN_PID=" + std::string(20, '\0'));
  }
  auto environment = options.exactEnvironment ? added : mergedEnvironment(added);
  // The LISTEN_PID value is located before fork, so the child only writes digits through this
  // pointer into the 20 reserved bytes, and the first NUL left unwritten ends the string.
  char* listenPid = nullptr;
  for (auto& entry : environment)
    if (entry.rfind("LISTEN_PID=", 0) == 0 && options.listenDescriptor)
      listenPid = entry.data() + std::strlen("LISTEN_PID=");
  auto argv = pointers(arguments);
  auto envp = pointers(environment);
  const int listenFd = options.listenDescriptor.value_or(-1);
  const bool errorsToo = !options.inheritErrors;
  const bool changeUser = options.runAs.has_value();
  const uid_t user = options.runAs.value_or(0);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the forking thread's signal mask and any ignored SIGPIPE; both would
    // survive execve, so both are reset.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    dup2(in[0], 0);
    if (outputFd >= 0) {
      dup2(outputFd, 1);
      if (errorsToo) dup2(outputFd, 2);
    }
    if (listenFd >= 0) {
      if (listenFd == 3) {
        // dup2(3, 3) would change nothing and would leave close-on-exec set, so the flag is
        // cleared directly instead.
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(listenFd, 3);
      }
      char digits[20];
      int count = 0;
      // Digits come out lowest first and are reversed into place: pid 4321 yields 1,2,3,4, which
      // are written as 4321.
      for (pid_t self = getpid(); self > 0 && count < 20; self /= 10)
        digits[count++] = static_cast<char>('0' + self % 10);
      for (int i = 0; i < count; ++i) listenPid[i] = digits[count - 1 - i];
    }
    // Groups are set before the user id, because once running as another user setgid is refused.
    // Exit status 126 marks this failure, and 127 marks a failed execve.
    if (changeUser && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0))
      _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid > 0) pid_ = pid;
  // The parent drops the child's ends; the write end must close here, or the reader would never
  // see end of output after the child exits.
  close(in[0]);
  if (outputFd >= 0) close(outputFd);
  input_ = in[1];
  output_ = out[0];
  if (pid_ <= 0) {
    closeInput();
    if (output_ >= 0) close(output_);
    output_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  // Only a child that has not been reaped is killed and reaped, so no zombie is left behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitForExit(5s);
  }
  closeInput();
  if (output_ >= 0) close(output_);
}

// Returns true only when new bytes were appended; a timeout, an error or end of output gives
// false. A read of zero bytes or a read error sets ended_ for good.
bool ChildProcess::fillBuffer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (ended_ || output_ < 0) return false;
    pollfd entry{output_, POLLIN, 0};
    const int ready = poll(&entry, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(output_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = buffer_.find('\n');
    // A final line without a line end is handed out only after output has ended: a buffer holding
    // ab, CR, LF, cd gives "ab" now and "cd" only at end of output.
    if (end != std::string::npos || (ended_ && !buffer_.empty())) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end == std::string::npos ? end : end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      transcript_.push_back(line);
      return line;
    }
    // A failed fill that did not end the output is a timeout; one that did end it loops back to
    // hand out any remainder.
    if (!fillBuffer(std::chrono::milliseconds(remainingMs(deadline))) && !ended_)
      return std::nullopt;
    if (ended_ && buffer_.empty()) return std::nullopt;
  }
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fillBuffer(std::chrono::milliseconds(remainingMs(deadline)))) {
  }
  return std::exchange(buffer_, {});
}

bool ChildProcess::waitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each read gets only what is left of the single deadline, and lines that do not match are
    // consumed.
    const auto left = std::chrono::milliseconds(remainingMs(deadline));
    const auto line = readLine(left);
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
}

bool ChildProcess::writeLine(std::string_view line) {
  if (input_ < 0) return false;
  std::string text(line);
  text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void ChildProcess::signal(int signalNumber) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent after
  // status_ is set.
  if (pid_ > 0 && !status_) kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polled with WNOHANG every 20 ms; the cached status lets later calls return without waiting.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool ChildProcess::waitForEndWithoutReaping(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  if (status_) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie. info starts zeroed because, with WNOHANG and no ended
    // child, si_pid stays zero.
    const int done = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0 && info.si_pid == pid_) return true;
    if (done < 0 && errno != EINTR) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void ChildProcess::stop() {
  signal(SIGTERM);
  if (!waitForExit(5s)) {
    signal(SIGKILL);
    waitForExit(5s);
  }
}

ProgramResult runProgramForOutput(const ChildProcess::Options& options,
                                  std::chrono::milliseconds timeout) {
  ProgramResult result;
  ChildProcess child(options);
  if (!child.started()) return result;
  // Closing input lets a child that reads standard input see end of file instead of waiting.
  child.closeInput();
  const auto deadline = Clock::now() + timeout;
  // Reading and reaping share one deadline. A child still running past it is killed by the
  // destructor, and a child ended by a signal keeps status -1.
  result.output = child.readAll(timeout);
  const auto status = child.waitForExit(std::chrono::milliseconds(remainingMs(deadline)));
  if (status && WIFEXITED(*status)) result.status = WEXITSTATUS(*status);
  return result;
}

int runProgram(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, std::chrono::milliseconds timeout) {
  ChildProcess::Options options;
  options.arguments = arguments;
  options.environment = environment;
  const auto result = runProgramForOutput(options, timeout);
  if (result.status != 0)
    std::fprintf(stderr, "%s failed:\n%s", arguments[0].c_str(), result.output.c_str());
  return result.status;
}

std::vector<pid_t> findProcesses(const std::vector<std::string>& texts) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit names under /proc are processes. cmdline holds the arguments separated by NUL
    // bytes, and every text must occur in that buffer, so an empty list matches every process.
    if (pid <= 0 || *end != '\0') continue;
    auto commandLine = readFile("/proc/" + std::string(entry->d_name) + "/cmdline");
    if (!commandLine) continue;
    bool all = true;
    for (const auto& text : texts) all = all && commandLine->find(text) != std::string::npos;
    if (all) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace test_support
