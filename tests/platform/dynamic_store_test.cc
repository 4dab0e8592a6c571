#include "platform/dynamic_store/file_dynamic_store.h"
#include "tests/support/child_process.h"
#include "tests/support/lock_holder.h"
#include "tests/support/plist_samples.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace platform {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

class DynamicStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/run/dynamic-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/store.plist";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The folder emptied but for a store holding "keep", then a shell set-up run in it.
  void freshStoreThen(const std::string& setup) {
    std::system(("rm -rf '" + dir_ + "'/*").c_str());
    ASSERT_TRUE(FileDynamicStore(path_).setValue("keep", PlistValue("me")));
    ASSERT_EQ(test_support::runProgram({"/bin/sh", "-c", "cd \"$0\" && " + setup, dir_}), 0);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(DynamicStoreTest, ReadsWritesAndRemovesKeys) {
  FileDynamicStore store(path_);
  EXPECT_FALSE(store.copyValue("State:/Network/Global/DNS"));
  EXPECT_TRUE(store.removeValue("absent"));
  EXPECT_FALSE(std::ifstream(path_).good()) << "removing nothing writes nothing";

  const PlistValue dict(PlistValue::Dictionary{{"ServerAddresses", PlistValue::stringArray({"1.1.1.1"})},
                                               {"MetaData", PlistValue::Dictionary{{"x", true}}}});
  ASSERT_TRUE(store.setValue("State:/Network/Global/DNS", dict));
  ASSERT_TRUE(store.setValue("other", PlistValue("text")));
  EXPECT_EQ(store.copyValue("State:/Network/Global/DNS"), dict);
  EXPECT_EQ(FileDynamicStore(path_).copyValue("other"), PlistValue("text"));

  ASSERT_TRUE(store.setValue("other", PlistValue(7)));
  EXPECT_EQ(store.copyValue("other"), PlistValue(7));
  ASSERT_TRUE(store.removeValue("other"));
  EXPECT_FALSE(store.copyValue("other"));
  EXPECT_EQ(store.copyValue("State:/Network/Global/DNS"), dict);

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u & 0777);
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(store.lastProblem());
  // Any property-list reader reads the file: a dictionary from key to value.
  const std::string check = "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
                            " sys.exit(0 if list(d)==['State:/Network/Global/DNS'] else 1)";
  EXPECT_EQ(test_support::runProgram({"/usr/bin/python3", "-c", check, path_}), 0);
  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"store.plist", "store.plist.lock"}));
}

TEST_F(DynamicStoreTest, KeysAreDataNotPaths) {
  FileDynamicStore store(path_);
  static const char* const kKeys[] = {"../escape", "/etc/passwd", "a/b/c", "store.plist", "",
                                      "State:/Network/Service/../../x/DNS"};
  for (const char* key : kKeys) ASSERT_TRUE(store.setValue(key, PlistValue(key)));
  for (const char* key : kKeys) EXPECT_EQ(store.copyValue(key), PlistValue(key)) << key;
  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"store.plist", "store.plist.lock"}));
  EXPECT_EQ(listDir("/run").count("escape"), 0u);
}

TEST_F(DynamicStoreTest, UnparseableFileIsKeptAsideAndStoreStartsEmpty) {
  static const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"garbage", "not a property list"},
      {"empty", ""},
      {"array", PlistValue(PlistValue::Array{PlistValue("a")}).toBinary()},
      {"truncated", PlistValue(PlistValue::Dictionary{{"k", PlistValue("v")}}).toXml().substr(0, 60)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f '" + dir_ + "'/*").c_str());
    writeFile(path_, c.bytes);
    FileDynamicStore store(path_);
    EXPECT_FALSE(store.copyValue("k"));
    EXPECT_EQ(readFile(path_), c.bytes) << "a read leaves the file alone";
    EXPECT_EQ(store.lastProblem(), "store " + path_ + ": did not parse; read as empty");

    ASSERT_TRUE(store.setValue("new", PlistValue("value")));
    std::string aside;
    for (const auto& name : listDir(dir_)) {
      if (name.rfind("store.plist.corrupt-", 0) == 0) aside = name;
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(readFile(dir_ + "/" + aside), c.bytes);
    EXPECT_EQ(store.lastProblem(),
              "store " + path_ + ": did not parse; moved aside to " + aside +
                  " and started afresh");
    EXPECT_EQ(store.copyValue("new"), PlistValue("value"));
    EXPECT_FALSE(store.lastProblem());
  }
}

// Writes each Python expression with plistlib (binary, or XML for an "xml:" prefix) to
// "<prefix><index>", in one interpreter run.
void writeWithPlistlib(const std::string& prefix, const std::vector<std::string>& expressions) {
  std::string script = "import datetime, functools, plistlib\n";
  for (size_t i = 0; i < expressions.size(); ++i) {
    std::string expression = expressions[i];
    const bool xml = expression.rfind("xml:", 0) == 0;
    if (xml) expression = expression.substr(4);
    script += "with open('" + prefix + std::to_string(i) + "', 'wb') as f:\n    plistlib.dump(" +
              expression + ", f, fmt=plistlib." + (xml ? "FMT_XML" : "FMT_BINARY") + ")\n";
  }
  writeFile(prefix + ".py", script);
  ASSERT_EQ(test_support::runProgram({"/usr/bin/python3", prefix + ".py"}), 0);
}

// A well-formed store holding what cannot be written back exactly is neither rewritten nor moved
// aside: every change fails and the file stays byte for byte.
TEST_F(DynamicStoreTest, StoreItCannotWriteBackExactlyIsLeftUntouched) {
  static const struct {
    const char* name;
    const char* expression;
  } kCases[] = {
      {"string with NUL", "{'k': 'a\\x00b', 'keep': 'me'}"},
      {"2^64-1", "{'k': 2**64 - 1}"},
      {"2^64-1 in XML", "xml:{'k': 2**64 - 1}"},
      {"date in 1900", "{'k': datetime.datetime(1900, 1, 1)}"},
      {"date in 2100, XML", "xml:{'k': datetime.datetime(2100, 1, 1)}"},
      {"sub-second date", "{'k': datetime.datetime(2020, 1, 1, 0, 0, 0, 250000)}"},
      {"nesting 200 deep", "{'k': functools.reduce(lambda a, _: [a], range(200), [])}"},
  };
  const std::string samples = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "-sample";
  std::vector<std::string> expressions;
  for (const auto& c : kCases) expressions.push_back(c.expression);
  // What it can carry, plistlib-written, is read and written back value for value.
  expressions.push_back(
      "{'k': {'n': -1, 'big': 2**63 - 1, 'd': datetime.datetime(2020, 1, 1), 't': 'caf\\u00e9', "
      "'b': b'\\x00\\x01', 'r': 0.1, 'a': [True, False]}}");
  writeWithPlistlib(samples, expressions);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    std::system(("rm -f '" + dir_ + "'/*").c_str());
    const std::string original = readFile(samples + std::to_string(i));
    writeFile(path_, original);
    FileDynamicStore store(path_);
    EXPECT_FALSE(store.setValue("new", PlistValue("x")));
    EXPECT_FALSE(store.removeValue("k"));
    EXPECT_EQ(readFile(path_), original);
    EXPECT_EQ(listDir(dir_), (std::set<std::string>{"store.plist", "store.plist.lock"}));
  }
  writeFile(path_, readFile(samples + std::to_string(std::size(kCases))));
  std::system(("rm -f '" + samples + "'*").c_str());
  ASSERT_TRUE(FileDynamicStore(path_).setValue("new", PlistValue("x")));
  const std::string check =
      "import datetime,plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\"));"
      " sys.exit(0 if d=={\"new\": \"x\", \"k\": {\"n\": -1, \"big\": 2**63-1,"
      " \"d\": datetime.datetime(2020,1,1), \"t\": \"caf\\u00e9\", \"b\": b\"\\x00\\x01\","
      " \"r\": 0.1, \"a\": [True, False]}} else 1)";
  EXPECT_EQ(test_support::runProgram({"/usr/bin/python3", "-c", check, path_}), 0);
}

// Values a caller can hold in memory but the file's writer cannot carry exactly: the change is
// refused when its new content is read back before it replaces the file, and the file stays.
TEST_F(DynamicStoreTest, ChangeThatWouldNotReadBackTheSameIsRefused) {
  PlistValue deep = PlistValue::Array{};
  for (int i = 0; i < 200; ++i) deep = PlistValue(PlistValue::Array{deep});
  static const struct {
    const char* name;
    std::string key;
    PlistValue value;
  } kCases[] = {
      {"text holding NUL (cut there)", "k", PlistValue(std::string("10.8.0.1\0evil", 13))},
      {"key holding NUL", std::string("k\0ey", 4), PlistValue("v")},
      {"ill-formed text", "k", PlistValue(std::string("caf\xC3"))},
      {"date with microseconds", "k", PlistValue(PlistValue::Date{1000, 250000})},
      {"nesting 200 deep", "k", deep},
  };
  ASSERT_TRUE(FileDynamicStore(path_).setValue("keep", PlistValue("me")));
  const std::string original = readFile(path_);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileDynamicStore store(path_);
    EXPECT_FALSE(store.setValue(c.key, c.value));
    EXPECT_EQ(store.lastProblem(), "store " + path_ +
                                       ": the new content would not read back the same; left as"
                                       " it was");
    EXPECT_EQ(readFile(path_), original);
    EXPECT_EQ(listDir(dir_), (std::set<std::string>{"store.plist", "store.plist.lock"}));
  }
}

// What another user may have done to the lock file: it is replaced by a private one and the call
// does its work, however long they hold what they opened. Nothing is followed or opened blocking.
TEST_F(DynamicStoreTest, LockFileOthersCouldOpenIsReplacedByAPrivateOne) {
  constexpr uid_t kNobody = 65534;
  static const struct {
    const char* name;
    const char* setup;  // shell command run in the folder after seeding the store
    bool held;          // nobody opens the lock file as it is then and holds its lock
  } kCases[] = {
      {"readable by others", "chmod 644 store.plist.lock", true},
      {"readable by the group", "chmod 640 store.plist.lock", false},
      {"writable by others", "chmod 666 store.plist.lock", true},
      {"owned by nobody", "chown nobody store.plist.lock", true},
      {"FIFO others can open", "rm store.plist.lock && mkfifo -m 644 store.plist.lock", true},
      {"link to a file others can read",
       "echo planted > planted && chmod 644 planted && ln -sf planted store.plist.lock", true},
  };
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // nobody may reach the lock file
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(freshStoreThen(c.setup));
    std::optional<test_support::LockHolder> holder;
    if (c.held) {
      holder.emplace(path_ + ".lock", kNobody);
      ASSERT_TRUE(holder->holding());
    }

    FileDynamicStore store(path_);
    EXPECT_TRUE(store.setValue("new", PlistValue("x")));
    EXPECT_FALSE(store.lastProblem()) << *store.lastProblem();
    EXPECT_EQ(FileDynamicStore(path_).copyValue("new"), PlistValue("x"));
    if (holder) {
      EXPECT_TRUE(holder->stillRunning()) << "the lock it holds did not matter";
    }

    struct stat st;
    ASSERT_EQ(lstat((path_ + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto names = listDir(dir_);
    if (names.erase("planted")) {
      EXPECT_EQ(readFile(dir_ + "/planted"), "planted\n");
    }
    EXPECT_EQ(names, (std::set<std::string>{"store.plist", "store.plist.lock"}));
  }
}

// A store that, at the instant after it found the lock file open to others and before it
// replaces it, lets another process take the store: that one replaces the same lock file first
// and keeps the store until the test lets it go.
class RacingStore : public FileDynamicStore {
 public:
  using FileDynamicStore::FileDynamicStore;
  std::function<void()> racer;

 protected:
  void lockFileAboutToBeReplaced() override {
    if (racer) std::exchange(racer, nullptr)();
  }
};

// A process that takes the store with perform and keeps it until told to go on, then sets key
// (when not empty).
class StoreKeeper {
 public:
  StoreKeeper(const std::string& path, const std::string& key) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(in[1]);
      close(out[0]);
      FileDynamicStore store(path);
      const bool done = store.perform([&] {
        char c = 'i';
        if (write(out[1], &c, 1) != 1 || read(in[0], &c, 1) != 1) _exit(2);
        if (!key.empty()) store.setValue(key, PlistValue(1));
      });
      _exit(done ? 0 : 1);
    }
    close(in[0]);
    close(out[1]);
    release_ = in[1];
    inside_ = out[0];
  }
  ~StoreKeeper() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (release_ >= 0) close(release_);
    if (inside_ >= 0) close(inside_);
  }
  // Waits until it holds the store (false when it could not take it).
  bool inside() {
    char c = 0;
    return read(inside_, &c, 1) == 1;
  }
  // Lets it go on; its exit status: 0 when its change was made.
  int finish() {
    char c = 'g';
    if (write(release_, &c, 1) != 1 || waitpid(pid_, &status_, 0) != pid_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int inside_ = -1;
  int status_ = -1;
};

TEST_F(DynamicStoreTest, RunsRacingToReplaceTheLockFileStillExcludeEachOther) {
  ASSERT_TRUE(FileDynamicStore(path_).setValue("keep", PlistValue("me")));
  ASSERT_EQ(chmod((path_ + ".lock").c_str(), 0644), 0);

  std::unique_ptr<StoreKeeper> first;
  RacingStore late(path_);
  late.racer = [&] {
    first = std::make_unique<StoreKeeper>(path_, "first");
    ASSERT_TRUE(first->inside());
  };
  // The other run is inside with the lock file it put in place: this call must wait for it and,
  // as that run keeps the store past the bound, change nothing.
  EXPECT_FALSE(late.setValue("late", PlistValue(1)));
  ASSERT_TRUE(first);
  EXPECT_NE(late.lastProblem().value_or("").find("not had within"), std::string::npos);
  EXPECT_EQ(first->finish(), 0);
  EXPECT_EQ(FileDynamicStore(path_).copyValue("first"), PlistValue(1));
  EXPECT_FALSE(FileDynamicStore(path_).copyValue("late"));
  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"store.plist", "store.plist.lock"}));
}

// The lock file removed while one run holds it and another waits for it: the waiting run, once it
// gets that lock, sees the name gone to a newer file and waits for that one's holder instead.
TEST_F(DynamicStoreTest, LockFileReplacedWhileWaitingIsNotUsed) {
  ASSERT_TRUE(FileDynamicStore(path_).setValue("keep", PlistValue("me")));
  struct stat lock;
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &lock), 0);
  // It changes nothing: once its lock file is gone, nothing keeps the next run out.
  StoreKeeper holder(path_, "");
  ASSERT_TRUE(holder.inside());

  // The waiting run: a process whose call reports through its exit status.
  const pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) _exit(FileDynamicStore(path_).setValue("waiter", PlistValue(1)) ? 0 : 1);
  // Wait until it has the lock file open (it then waits for the lock).
  const auto opened = [&] {
    const std::string fds = "/proc/" + std::to_string(waiter) + "/fd";
    for (const auto& name : listDir(fds)) {
      struct stat st;
      if (stat((fds + "/" + name).c_str(), &st) == 0 && st.st_ino == lock.st_ino &&
          st.st_dev == lock.st_dev)
        return true;
    }
    return false;
  };
  for (int i = 0; i < 60000 && !opened(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(opened());

  ASSERT_EQ(unlink((path_ + ".lock").c_str()), 0);
  StoreKeeper newer(path_, "newer");
  ASSERT_TRUE(newer.inside());
  EXPECT_EQ(holder.finish(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
      << "the waiting run changed the store while another was inside";
  EXPECT_EQ(newer.finish(), 0);
  FileDynamicStore store(path_);
  EXPECT_EQ(store.copyValue("newer"), PlistValue(1));
  EXPECT_FALSE(store.copyValue("waiter"));
}

// A store file of arrays that each name the next twice would expand to 2^34 copies.
TEST_F(DynamicStoreTest, ExpansionBombIsRefusedAtOnce) {
  const std::string bomb = test_support::binaryArrayChain(34, "k");
  ASSERT_LE(bomb.size(), 200u);
  writeFile(path_, bomb);

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  FileDynamicStore store(path_);
  EXPECT_FALSE(store.copyValue("k"));
  EXPECT_FALSE(store.setValue("new", PlistValue("x")));
  ASSERT_TRUE(store.lastProblem());
  EXPECT_NE(store.lastProblem()->find("cannot write back exactly"), std::string::npos);
  // Refused before anything was expanded: the memory stays flat.
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB";
  EXPECT_EQ(readFile(path_), bomb);
  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"store.plist", "store.plist.lock"}));
}

TEST_F(DynamicStoreTest, StoreThatCannotBeWrittenStaysAsItWas) {
  const PlistValue original(PlistValue::Dictionary{{"keep", PlistValue("me")}});
  static const struct {
    const char* name;
    const char* setup;  // shell command run in the folder after seeding the store
    const char* why;    // in what the store says
  } kCases[] = {
      {"store is a folder", "rm store.plist && mkdir store.plist",
       "file not trusted: not a regular file"},
      {"store is a link", "mv store.plist planted && ln -s planted store.plist",
       "file cannot be opened"},
      {"lock file is a folder", "rm store.plist.lock && mkdir store.plist.lock",
       "lock file store.plist.lock: a folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(freshStoreThen(c.setup));
    const auto before = listDir(dir_);

    FileDynamicStore store(path_);
    EXPECT_FALSE(store.setValue("new", PlistValue("x")));
    ASSERT_TRUE(store.lastProblem());
    EXPECT_NE(store.lastProblem()->find("store " + path_ + ": " + c.why), std::string::npos)
        << *store.lastProblem();
    EXPECT_FALSE(store.removeValue("keep"));
    EXPECT_EQ(listDir(dir_), before);
  }
  FileDynamicStore elsewhere(dir_ + "/no/such/folder/store.plist");
  EXPECT_FALSE(elsewhere.setValue("k", PlistValue(1)));
  EXPECT_NE(elsewhere.lastProblem().value_or("").find("folder not trusted"), std::string::npos);
}

// A folder that others can write, even a sticky one, lets them take the names the store needs
// first (its pending file, its lock file): the store is not used there.
TEST_F(DynamicStoreTest, StoreInAFolderOthersCanWriteIsNotUsed) {
  const std::string tmpStore = "/tmp/dynamic-store-test-" + std::to_string(getpid()) + ".plist";
  static const struct {
    const char* name;
    const char* setup;    // shell command run in the folder after seeding the store
    const char* store;    // the store's path under the folder, or absent for /tmp itself
    const char* why;
  } kCases[] = {
      {"its folder sticky, writable by others", "chmod 1777 .", "store.plist",
       "the folder: writable by others (sticky or not)"},
      {"a folder above it sticky, writable by others",
       "mkdir -m 1777 up && mkdir up/in && mv store.plist up/in/", "up/in/store.plist",
       "a folder above it: writable by others (sticky or not)"},
      {"its folder writable by the group", "chmod 775 .", "store.plist", "not sticky"},
      {"/tmp itself", "true", nullptr, "writable by others (sticky or not)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(freshStoreThen(c.setup));
    const std::string path = c.store ? dir_ + "/" + c.store : tmpStore;
    const std::string before = readFile(path);
    const std::string folder = path.substr(0, path.rfind('/'));
    // Only the store's own names: other tests use /tmp meanwhile.
    const auto ours = [&] {
      std::set<std::string> names;
      for (const auto& name : listDir(folder))
        if (name.rfind(path.substr(folder.size() + 1), 0) == 0) names.insert(name);
      return names;
    };
    const auto names = ours();

    FileDynamicStore store(path);
    EXPECT_FALSE(store.setValue("new", PlistValue("x")));
    EXPECT_FALSE(store.copyValue("keep"));
    ASSERT_TRUE(store.lastProblem());
    EXPECT_EQ(store.lastProblem()->rfind("store " + path + ": folder not trusted: ", 0), 0u)
        << *store.lastProblem();
    EXPECT_NE(store.lastProblem()->find(c.why), std::string::npos) << *store.lastProblem();
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(ours(), names) << "nothing is made there";
  }
}

// Names planted beside the store, where its pending file or a lock file swapped in could go (the
// names earlier versions used: a fixed one, and one from the process number and a count), under
// every kind of entry: every call still works, and a leftover pending file is removed.
TEST_F(DynamicStoreTest, NamesPlantedBesideTheStoreStopNothing) {
  ASSERT_TRUE(FileDynamicStore(path_).setValue("keep", PlistValue("me")));
  std::string plant = "cd \"$0\" && mkdir store.plist.new && touch store.plist.new/x && "
                      "mkfifo store.plist.new-0123456789abcdef && "
                      "touch store.plist.new-fedcba9876543210 store.plist.new-1";
  for (int n = 0; n < 128; ++n)
    plant += " && mkdir store.plist.lock.new-" + std::to_string(getpid()) + "-" + std::to_string(n);
  ASSERT_EQ(test_support::runProgram({"/bin/sh", "-c", plant, dir_}), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Open to others, so each call swaps in a new lock file.
    ASSERT_EQ(chmod((path_ + ".lock").c_str(), 0644), 0);
    FileDynamicStore store(path_);
    EXPECT_TRUE(store.setValue("round", PlistValue(round)));
    EXPECT_FALSE(store.lastProblem()) << *store.lastProblem();
    EXPECT_EQ(FileDynamicStore(path_).copyValue("round"), PlistValue(round));
  }
  auto names = listDir(dir_);
  EXPECT_EQ(names.count("store.plist.new-fedcba9876543210"), 0u) << "a leftover is removed";
  EXPECT_EQ(names.count("store.plist.new-1"), 1u) << "a name not of that form is not touched";
  EXPECT_EQ(names.count("store.plist.new"), 1u);
  EXPECT_EQ(names.count("store.plist.new-0123456789abcdef"), 1u) << "only regular files go";
  for (const auto& name : names)
    EXPECT_TRUE(name.rfind("store.plist.lock.new-", 0) != 0 ||
                name.find("-" + std::to_string(getpid()) + "-") != std::string::npos)
        << name << ": a name of ours left behind";
}

// Many processes writing at once, starting with a lock file others can read that they all race
// to replace: every entry whose write succeeded survives and the file always parses. (A writer
// that waits past the lock's bound on a very slow machine fails and changes nothing; that is
// allowed here.)
TEST_F(DynamicStoreTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 16;
  constexpr int kKeysEach = 5;
  writeFile(path_ + ".lock", "");
  ASSERT_EQ(chmod((path_ + ".lock").c_str(), 0644), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileDynamicStore store(path_);
      int written = 0;  // one bit per key whose write succeeded
      for (int k = 0; k < kKeysEach; ++k) {
        const std::string key = "p" + std::to_string(p) + "/k" + std::to_string(k);
        if (store.setValue(key, PlistValue(PlistValue::Dictionary{{"n", PlistValue(k)}})))
          written |= 1 << k;
        store.setValue("scratch" + std::to_string(p), PlistValue(k));
        store.removeValue("scratch" + std::to_string(p));
      }
      _exit(written);
    }
    children.push_back(pid);
  }

  FileDynamicStore reader(path_);
  // Each writer's calls may each wait out the lock's bound on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  size_t running = children.size();
  std::vector<int> written(kProcesses, -1);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string bytes = readFile(path_);
    if (!bytes.empty()) {
      auto value = PlistValue::fromBytes(bytes);
      ASSERT_TRUE(value && value->asDictionary()) << "a reader saw a partial file";
    }
    for (size_t p = 0; p < children.size(); ++p) {
      pid_t& pid = children[p];
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status)) written[p] = WEXITSTATUS(status);
        pid = 0;
        --running;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (pid_t pid : children) {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  ASSERT_EQ(running, 0u) << "writers did not finish in time";
  int successes = 0;

  auto content = PlistValue::fromBytes(readFile(path_));
  ASSERT_TRUE(content && content->asDictionary());
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_GE(written[p], 0) << "writer " << p << " did not exit";
    for (int k = 0; k < kKeysEach; ++k) {
      if (!(written[p] & (1 << k))) continue;
      ++successes;
      EXPECT_EQ(reader.copyValue("p" + std::to_string(p) + "/k" + std::to_string(k)),
                PlistValue(PlistValue::Dictionary{{"n", PlistValue(k)}}));
    }
  }
  EXPECT_GT(successes, 0);
  int keys = 0;
  for (const auto& [key, value] : *content->asDictionary()) keys += key.rfind("p", 0) == 0;
  EXPECT_EQ(keys, successes);
  for (const auto& name : listDir(dir_)) EXPECT_TRUE(name == "store.plist" || name == "store.plist.lock") << name;
}

TEST(DynamicStorePath, ComesFromTheEnvironment) {
  const char* saved = std::getenv("DYNAMIC_STORE_FILE");
  const std::string restore = saved ? saved : "";
  setenv("DYNAMIC_STORE_FILE", "/tmp/elsewhere.plist", 1);
  EXPECT_EQ(FileDynamicStore::defaultPath(), "/tmp/elsewhere.plist");
  setenv("DYNAMIC_STORE_FILE", "", 1);
  EXPECT_EQ(FileDynamicStore::defaultPath(), "/run/dynamic-store.plist");
  unsetenv("DYNAMIC_STORE_FILE");
  EXPECT_EQ(FileDynamicStore::defaultPath(), "/run/dynamic-store.plist");
  if (saved) setenv("DYNAMIC_STORE_FILE", restore.c_str(), 1);
}

}  // namespace
}  // namespace platform
