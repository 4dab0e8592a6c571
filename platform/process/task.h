#pragma once
// Task: one child process with pipes for its three standard streams.
//
// The child inherits no descriptor of the daemon but its three pipe ends, gets default signal
// dispositions and an empty signal mask, and inherits the environment and working directory.
// With setTerminatesWithParent(true) the child gets SIGTERM when the launching thread ends (Linux
// ties the parent-death signal to the thread), so launch from a thread that lives as long as the
// daemon.
//
// With setLaunchDescriptor the child runs the file behind that descriptor (execveat with
// AT_EMPTY_PATH), not whatever the launch path names by then; the launch path is then only the
// child's argv[0]. The descriptor may be close-on-exec (O_PATH is enough). A binary inherits no
// copy of it; a "#!" script runs too: its interpreter is handed the file as /dev/fd/N, so that one
// copy of the descriptor (and no other) stays open in the child across the exec.
//
// Every call may come from any thread once launch() has returned. The child is reaped in one
// place (under the task's lock, through a pidfd), so isRunning, terminationStatus, terminate and
// the waits never race each other and never touch a reused process id. isRunning never blocks.
// Destroying a Task neither signals nor waits for its child (the child is then never reaped by
// this process and stays a zombie once it exits).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/pipe.h"

namespace platform {

class Task {
 public:
  Task() = default;
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Set before launch.
  void setLaunchPath(std::string path) { launchPath_ = std::move(path); }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  void setStandardInput(std::shared_ptr<Pipe> pipe) { stdin_ = std::move(pipe); }
  void setStandardOutput(std::shared_ptr<Pipe> pipe) { stdout_ = std::move(pipe); }
  void setStandardError(std::shared_ptr<Pipe> pipe) { stderr_ = std::move(pipe); }
  void setTerminatesWithParent(bool on) { terminatesWithParent_ = on; }
  // Borrowed: it must stay open until launch() has returned.
  void setLaunchDescriptor(int fd) { launchDescriptor_ = fd; }
  const std::string& launchPath() const { return launchPath_; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  // Starts the child once. False (and errno-like launchError(): the exec's own errno when the
  // executable cannot be started) when it cannot be started, when a stream is missing, or when
  // already launched; nothing runs then.
  bool launch();
  int launchError() const { return launchError_; }

  // False before launch and once the child has ended.
  bool isRunning();
  // The exit status, or the signal number when a signal ended the child; absent while running
  // or never launched.
  std::optional<int> terminationStatus();
  bool endedBySignal();

  // SIGTERM / SIGKILL; nothing once the child has been reaped.
  void terminate();
  void kill();

  void waitUntilExit();
  // False when the child still runs after the timeout.
  bool waitUntilExit(std::chrono::milliseconds timeout);

  // Blocks until the pipe's read end has something to read (bytes or end of output), or the
  // child has ended. True when the pipe is readable; false when the child has ended (or was
  // never launched).
  bool waitForReadableOrExit(const Pipe& pipe);
  // The same, giving up after the timeout (false then too: look at isRunning and the clock).
  bool waitForReadableOrExit(const Pipe& pipe, std::chrono::milliseconds timeout);

  int processIdentifier() const { return pid_; }

 private:
  bool reapLocked();
  bool signal(int signalNumber);
  bool pollExit(int timeoutMs);

  std::string launchPath_;
  std::vector<std::string> arguments_;
  std::shared_ptr<Pipe> stdin_;
  std::shared_ptr<Pipe> stdout_;
  std::shared_ptr<Pipe> stderr_;
  bool terminatesWithParent_ = false;
  int launchDescriptor_ = -1;

  std::mutex mutex_;  // guards reaping and the fields below once launched
  int pid_ = -1;
  int pidfd_ = -1;
  bool launched_ = false;
  bool reaped_ = false;
  int status_ = 0;
  bool bySignal_ = false;
  int launchError_ = 0;
};

}  // namespace platform
