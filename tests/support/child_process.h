#pragma once
// Child processes for the tests: spawn, talk to over pipes line by line, signal, wait, reap.
// Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// One child process. Its standard output (and standard error) go to a file, to a pipe that the
// test reads, or where the test's own go; its standard input is a pipe the test may write to or
// close.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;  // [0] is the executable
    std::vector<std::string> environment;  // added to (or replacing in) the test's own
    std::optional<std::string> outputFile;  // absent: a pipe, read with readLine
    bool exactEnvironment = false;  // the environment is only `environment`, nothing inherited
    bool inheritOutput = false;  // output and errors go where the test's own go
    bool inheritErrors = false;  // only standard output is captured
    std::optional<uid_t> runAs;  // user and group id, supplementary groups dropped
    // Becomes descriptor 3, announced by LISTEN_FDS and LISTEN_PID as a service manager does.
    std::optional<int> listenDescriptor;
  };
  explicit ChildProcess(const Options& options);
  ~ChildProcess();  // SIGKILL and reap, if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output, without its line end; absent at end of output or after the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains the text; every line read is kept in transcript().
  bool waitForLine(std::string_view text, std::chrono::milliseconds timeout);
  const std::vector<std::string>& transcript() const { return transcript_; }
  // Everything the child writes until its output ends (or the timeout), bytes as they are.
  std::string readAll(std::chrono::milliseconds timeout);
  bool outputEnded() const { return ended_ || output_ < 0; }

  bool writeLine(std::string_view line);
  void closeInput();

  void signal(int signalNumber);
  // The wait status once the child has ended within the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Waits until the child has ended but leaves it unreaped, so its process id stays taken.
  bool waitForEndWithoutReaping(std::chrono::milliseconds timeout);
  // SIGTERM, a short grace, then SIGKILL; always reaps.
  void stop();

 private:
  bool fillBuffer(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  bool ended_ = false;
  std::optional<int> status_;
  std::vector<std::string> transcript_;
};

// How a program run to its end went: its exit status (-1 when killed, timed out or not started)
// and its output.
struct ProgramResult {
  int status = -1;
  std::string output;
};
// Runs a program to its end; past the timeout it is killed.
ProgramResult runProgramForOutput(const ChildProcess::Options& options,
                                  std::chrono::milliseconds timeout = 20s);

// Runs a program to its end (bounded) and gives its exit status, or -1; prints its output when
// it fails.
int runProgram(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {},
               std::chrono::milliseconds timeout = 20s);

// Process ids in this PID namespace whose command line holds every one of the texts.
std::vector<pid_t> findProcesses(const std::vector<std::string>& texts);

std::optional<std::string> readFile(const std::string& path);
bool writeFile(const std::string& path, std::string_view content);

}  // namespace test_support
