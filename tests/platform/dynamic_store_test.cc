#include "platform/dynamic_store/file_dynamic_store.h"
#include "tests/support/child_process.h"
#include "tests/support/plist_samples.h"

#include <dirent.h>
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
    char dir[] = "/tmp/dynamic-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/store.plist";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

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
  EXPECT_EQ(listDir("/tmp").count("escape"), 0u);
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

    ASSERT_TRUE(store.setValue("new", PlistValue("value")));
    EXPECT_EQ(store.copyValue("new"), PlistValue("value"));
    std::string aside;
    for (const auto& name : listDir(dir_)) {
      if (name.rfind("store.plist.corrupt-", 0) == 0) aside = name;
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(readFile(dir_ + "/" + aside), c.bytes);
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

// A store file of arrays that each name the next twice would expand to 2^34 copies.
TEST_F(DynamicStoreTest, ExpansionBombIsRefusedAtOnce) {
  const std::string bomb = test_support::binaryArrayChain(34, "k");
  ASSERT_LE(bomb.size(), 200u);
  writeFile(path_, bomb);

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  FileDynamicStore store(path_);
  EXPECT_FALSE(store.copyValue("k"));
  EXPECT_FALSE(store.setValue("new", PlistValue("x")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB";
  EXPECT_EQ(readFile(path_), bomb);
}

TEST_F(DynamicStoreTest, StoreThatCannotBeWrittenStaysAsItWas) {
  const PlistValue original(PlistValue::Dictionary{{"keep", PlistValue("me")}});
  static const struct {
    const char* name;
    const char* setup;  // shell command run in the folder after seeding the store
  } kCases[] = {
      {"lock file is a symlink", "ln -sf planted-lock-target store.plist.lock"},
      {"store is a folder", "rm store.plist && mkdir store.plist"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + dir_ + "'/*").c_str());
    ASSERT_TRUE(FileDynamicStore(path_).setValue("keep", PlistValue("me")));
    const std::string seeded = readFile(path_);
    ASSERT_EQ(test_support::runProgram(
                  {"/bin/sh", "-c", std::string("cd \"$0\" && ") + c.setup, dir_}),
              0);
    const auto before = listDir(dir_);

    FileDynamicStore store(path_);
    EXPECT_FALSE(store.setValue("new", PlistValue("x")));
    EXPECT_FALSE(store.removeValue("keep"));
    EXPECT_EQ(listDir(dir_), before);
    EXPECT_EQ(access((dir_ + "/planted-lock-target").c_str(), F_OK), -1);
  }
  EXPECT_FALSE(FileDynamicStore(dir_ + "/no/such/folder/store.plist").setValue("k", PlistValue(1)));
}

// Many processes writing at once: every entry whose write succeeded survives and the file always
// parses. (A writer that waits past the lock's bound on a very slow machine fails and changes
// nothing; that is allowed here.)
TEST_F(DynamicStoreTest, ConcurrentWritersLoseNothing) {
  constexpr int kProcesses = 16;
  constexpr int kKeysEach = 5;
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
