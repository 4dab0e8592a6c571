/*
 * Runs real programs through Task, with three Pipes wired to standard input, output and error.
 * Checks exit status and signal reporting, launch failures, the descriptors and signal state a
 * child inherits, termination, bounded waits and concurrent use. Each test builds a Launched,
 * which configures and starts one Task. Output is read to its end with readAll, and waitUntilExit
 * comes before the final status is inspected. Linux paths such as /proc/self/fd and
 * /proc/self/status are relied on.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/pipe.h"
#include "platform/process/task.h"
#include "platform/text/text.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// One per child, since a Task launches only once, so every run needs a new Launched.
struct Launched {
  std::shared_ptr<Task> task = std::make_shared<Task>();
  std::shared_ptr<Pipe> in = Pipe::create();
  std::shared_ptr<Pipe> out = Pipe::create();
  std::shared_ptr<Pipe> err = Pipe::create();

  // Applies every setting before the single call to launch; withParent asks for the child to be
  // ended when its launcher goes, as ChildGetsSigtermWhenLaunchingThreadEnds checks.
  bool launch(std::string path, std::vector<std::string> arguments, bool withParent = false) {
    task->setLaunchPath(std::move(path));
    task->setArguments(std::move(arguments));
    task->setStandardInput(in);
    task->setStandardOutput(out);
    task->setStandardError(err);
    task->setTerminatesWithParent(withParent);
    return task->launch();
  }
  std::string readAll() {
    std::string all;
    // Collects chunks until availableData gives an empty one, which these tests treat as the end
    // of the child's output.
    for (std::string chunk; !(chunk = out->availableData()).empty();) all += chunk;
    return all;
  }
};

TEST(ProcessTest, EchoesStandardInputToOutput) {
  Launched p;
  ASSERT_TRUE(p.launch("/bin/cat", {}));
  EXPECT_TRUE(p.task->isRunning());
  // terminationStatus holds no value while the child still runs.
  EXPECT_FALSE(p.task->terminationStatus());
  ASSERT_TRUE(p.in->writeData(":quit"));
  // Closing the write end lets cat see end of input and exit; without it, readAll would wait
  // forever.
  p.in->closeWriteEnd();
  EXPECT_EQ(p.readAll(), ":quit");
  ASSERT_TRUE(p.task->waitUntilExit(5s));
  EXPECT_FALSE(p.task->isRunning());
  EXPECT_EQ(p.task->terminationStatus(), 0);
}

TEST(ProcessTest, ReportsExitStatusOrSignal) {
  // For a signal, terminationStatus holds the signal number and endedBySignal is true; for an
  // exit, it holds the exit code.
  static const struct {
    const char* script;
    int status;
    bool bySignal;
  } kCases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, false},
      {"kill -TERM $$", SIGTERM, true},
      {"kill -KILL $$", SIGKILL, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    Launched p;
    ASSERT_TRUE(p.launch("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(p.task->waitUntilExit(5s));
    EXPECT_EQ(p.task->terminationStatus(), c.status);
    EXPECT_EQ(p.task->endedBySignal(), c.bySignal);
  }
}

TEST(ProcessTest, LaunchOfMissingExecutableFails) {
  Launched p;
  EXPECT_FALSE(p.launch("/nonexistent/openvpn", {}));
  // launchError holds the errno of the failed start.
  EXPECT_EQ(p.task->launchError(), ENOENT);
  EXPECT_FALSE(p.task->isRunning());
  // A failed launch still uses up the Task, and terminate and a wait on it must then return at
  // once.
  EXPECT_FALSE(p.task->launch());  // one launch per task
  p.task->terminate();
  EXPECT_TRUE(p.task->waitUntilExit(1s));
}

TEST(ProcessTest, ChildInheritsOnlyItsThreePipes) {
  // Listing only 0 to 3 in the child shows that this inheritable descriptor did not arrive.
  int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  Launched p;
  ASSERT_TRUE(p.launch("/bin/ls", {"-1", "/proc/self/fd"}));
  std::string listing = p.readAll();
  close(leaked);
  ASSERT_TRUE(p.task->waitUntilExit(5s));
  // 3 is the directory ls reads.
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

// With a descriptor the child runs the file it was opened on, whatever the path names (here
// nothing), and inherits no descriptor but its pipes.
TEST(ProcessTest, LaunchFromADescriptorRunsThatFile) {
  const int ls = open("/bin/ls", O_PATH | O_CLOEXEC);
  ASSERT_GE(ls, 0);
  Launched p;
  p.task->setLaunchDescriptor(ls);
  // The path names no file, so ls can run only through the descriptor.
  ASSERT_TRUE(p.launch("/nonexistent/openvpn", {"-1", "/proc/self/fd"}));
  close(ls);
  EXPECT_EQ(p.readAll(), "0\n1\n2\n3\n");
  ASSERT_TRUE(p.task->waitUntilExit(5s));
  EXPECT_EQ(p.task->terminationStatus(), 0);
}

// A "#!" script launched from a descriptor runs too, read by its interpreter from that very
// descriptor (its name is gone by then), which is the one descriptor it gets beyond its pipes.
TEST(ProcessTest, LaunchFromADescriptorRunsAScriptFromThatFile) {
  char path[] = "/tmp/process-test-script.XXXXXX";
  const int script = mkstemp(path);
  ASSERT_GE(script, 0);
  // The script prints its $0 and arguments, then replaces itself with ls listing its own
  // descriptors.
  const std::string text = "#!/bin/sh\necho \"$0 $*\"\nexec /bin/ls -1 /proc/self/fd\n";
  ASSERT_EQ(write(script, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fchmod(script, 0755);
  close(script);
  const int opened = open(path, O_PATH | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // Unlinking before the launch leaves the descriptor as the only way to reach the script.
  unlink(path);
  Launched p;
  p.task->setLaunchDescriptor(opened);
  ASSERT_TRUE(p.launch(path, {"a", "b"}));
  close(opened);
  std::istringstream output(p.readAll());
  ASSERT_TRUE(p.task->waitUntilExit(5s));
  EXPECT_EQ(p.task->terminationStatus(), 0);
  std::string interpreterArgument, arguments;
  output >> interpreterArgument;
  std::getline(output, arguments);
  EXPECT_EQ(arguments, " a b");
  // The interpreter gets the script as /dev/fd/N; substr(8) strips that 8-character prefix to
  // leave N, the one extra descriptor allowed.
  ASSERT_EQ(interpreterArgument.rfind("/dev/fd/", 0), 0u) << interpreterArgument;
  const std::string kept = interpreterArgument.substr(8);
  std::set<std::string> descriptors;
  for (std::string fd; output >> fd;) descriptors.insert(fd);
  // 3 is the directory ls reads.
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3", kept}));
}

// A launch that cannot start carries the exec's own reason back.
TEST(ProcessTest, LaunchFromADescriptorThatCannotRunSaysWhy) {
  // ENOEXEC for a file that has no #! line and is no binary, EACCES for a file without execute
  // permission, and ENOENT for a missing interpreter.
  static const struct {
    const char* text;
    mode_t mode;
    int error;
  } kCases[] = {
      {"not a program\n", 0755, ENOEXEC},
      {"#!/bin/sh\n", 0644, EACCES},
      {"#!/nonexistent/interpreter\n", 0755, ENOENT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    char path[] = "/tmp/process-test-program.XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, c.text, strlen(c.text)), static_cast<ssize_t>(strlen(c.text)));
    fchmod(file, c.mode);
    close(file);
    const int opened = open(path, O_PATH | O_CLOEXEC);
    unlink(path);
    Launched p;
    p.task->setLaunchDescriptor(opened);
    EXPECT_FALSE(p.launch(path, {}));
    EXPECT_EQ(p.task->launchError(), c.error);
    close(opened);
  }
}

// The launching thread blocks every signal around the launch; the child must still start with
// default dispositions and an empty mask, and the thread must get its own mask back.
TEST(ProcessTest, ChildStartsWithDefaultSignalsAndLauncherKeepsItsMask) {
  // SIGUSR1 is ignored and SIGUSR2 blocked in this thread, so a child that kept either would show
  // a nonzero SigIgn or SigBlk.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);
  sigset_t blocked, before, after;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);

  Launched p;
  ASSERT_TRUE(p.launch("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  const std::string status = p.readAll();
  // SIG_SETMASK restores the test's mask and stores the one launch left in after, which must still
  // block SIGUSR2 and leave SIGTERM as it was.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(p.task->waitUntilExit(5s));

  EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

TEST(ProcessTest, ConcurrentLaunchesFromManyThreads) {
  static const struct {
    const char* path;
    bool launches;
    int status;
  } kCases[] = {
      {"/bin/true", true, 0},
      {"/bin/false", true, 1},
      {"/nonexistent/openvpn", false, 127},
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        // Threads start at different offsets, so in every round the three outcomes run side by
        // side.
        const auto& c = kCases[(i + round) % 3];
        Launched p;
        // A failed launch must still count as ended for waitUntilExit and report ENOENT while
        // other threads launch.
        if (p.launch(c.path, {}) != c.launches) ++wrong;
        if (!p.task->waitUntilExit(5s)) ++wrong;
        if (c.launches && p.task->terminationStatus() != c.status) ++wrong;
        if (!c.launches && p.task->launchError() != ENOENT) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProcessTest, TerminateAndBoundedWait) {
  Launched plain;
  ASSERT_TRUE(plain.launch("/bin/sleep", {"30"}));
  plain.task->terminate();
  ASSERT_TRUE(plain.task->waitUntilExit(5s));
  EXPECT_TRUE(plain.task->endedBySignal());
  EXPECT_EQ(plain.task->terminationStatus(), SIGTERM);
  // Signalling a child that has already ended must do nothing; these calls only have to return.
  plain.task->terminate();  // after the end: nothing to signal
  plain.task->kill();

  Launched stubborn;
  ASSERT_TRUE(stubborn.launch("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}));
  // Waiting for "ready" makes sure the trap is set before SIGTERM is sent; sent earlier, the
  // signal could end the shell and the bounded wait would succeed.
  EXPECT_EQ(text::trim(stubborn.out->availableData()), "ready");
  stubborn.task->terminate();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stubborn.task->waitUntilExit(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(stubborn.task->isRunning());
  stubborn.task->kill();
  ASSERT_TRUE(stubborn.task->waitUntilExit(5s));
  EXPECT_EQ(stubborn.task->terminationStatus(), SIGKILL);
}

TEST(ProcessTest, ConcurrentWaitersAllSeeOneEnd) {
  Launched p;
  ASSERT_TRUE(p.launch("/bin/sh", {"-c", "sleep 0.2; exit 7"}));
  std::vector<std::thread> threads;
  std::atomic<int> sevens{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads block in waitUntilExit while even ones poll isRunning, so both kinds of waiter
      // must see the same status, 7.
      if (i % 2) {
        p.task->waitUntilExit();
      } else {
        while (p.task->isRunning()) std::this_thread::sleep_for(1ms);
      }
      if (p.task->terminationStatus() == 7) ++sevens;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sevens.load(), 4);
}

TEST(ProcessTest, ChildGetsSigtermWhenLaunchingThreadEnds) {
  Launched p;
  bool launched = false;
  // The launching thread is gone once join returns, and the child, launched with withParent, must
  // then get SIGTERM while the test thread goes on.
  std::thread([&] { launched = p.launch("/bin/sleep", {"30"}, true); }).join();
  ASSERT_TRUE(launched);
  ASSERT_TRUE(p.task->waitUntilExit(5s));
  EXPECT_EQ(p.task->terminationStatus(), SIGTERM);
}

TEST(ProcessTest, WriteToEndedChildFailsWithoutSigpipe) {
  Launched p;
  ASSERT_TRUE(p.launch("/bin/true", {}));
  ASSERT_TRUE(p.task->waitUntilExit(5s));
  // The child's input end is closed, so writeData must fail rather than raise SIGPIPE, which by
  // default would end the test process.
  EXPECT_FALSE(p.in->writeData(":quit"));
  EXPECT_TRUE(p.out->availableData().empty());
  EXPECT_TRUE(p.out->availableDataNow().empty());
}

TEST(ProcessTest, WaitForReadableOrExit) {
  Launched closed;  // closes its output, keeps running until told
  ASSERT_TRUE(closed.launch("/bin/sh", {"-c", "exec >&-; read x"}));
  // Output the child has closed counts as readable at end of file, so the wait returns true while
  // the child is still blocked in read.
  EXPECT_TRUE(closed.task->waitForReadableOrExit(*closed.out));
  EXPECT_TRUE(closed.out->availableData().empty());
  EXPECT_TRUE(closed.task->isRunning());
  // With a bound, a running child whose output says nothing: false, still running.
  Launched quiet;
  ASSERT_TRUE(quiet.launch("/bin/sh", {"-c", "read x"}));
  EXPECT_FALSE(quiet.task->waitForReadableOrExit(*quiet.out, 50ms));
  EXPECT_TRUE(quiet.task->isRunning());
  // Each line lets its shell's read finish, so both children exit.
  EXPECT_TRUE(quiet.in->writeData("end\n"));
  EXPECT_TRUE(closed.in->writeData("end\n"));
  quiet.task->waitUntilExit();
  EXPECT_EQ(quiet.task->terminationStatus(), 0);
  closed.task->waitUntilExit();

  // A grandchild keeps the output open after the child ended (until it is told to go).
  Launched silent;
  // The grandchild inherits the output pipe and reads from descriptor 3, a copy of input, so the
  // pipe stays open after the shell exits.
  ASSERT_TRUE(silent.launch("/bin/sh", {"-c", "exec 3<&0; (read x <&3) & exit 0"}));
  // False here means the child exited while its output was still not readable.
  EXPECT_FALSE(silent.task->waitForReadableOrExit(*silent.out));
  EXPECT_EQ(silent.task->terminationStatus(), 0);
  // Ends the grandchild's read so that it lets go of the pipe.
  EXPECT_TRUE(silent.in->writeData("end\n"));
}

}  // namespace
}  // namespace platform
