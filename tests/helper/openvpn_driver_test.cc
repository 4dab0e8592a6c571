#include "helper/openvpn_driver.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "helper/management_password.h"
#include "helper/openvpn_client_driver_error.h"
#include "helper/openvpn_output_parser.h"
#include "helper/openvpn_state_command.h"
#include "platform/process/task.h"
#include "platform/text/text.h"
#include "platform/trusted_path/user_identity.h"
#include "tests/helper/fake_openvpn_fixture.h"

namespace {

using namespace std::chrono_literals;

const platform::UserIdentity kRoot(0, 0, {});
const platform::UserIdentity kNobody(65534, 65534, {});
// A listening Unix-domain socket at this path, as a killed OpenVPN leaves it.
void leaveSocketAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

std::shared_ptr<OpenvpnDriver> makeDriver(std::optional<std::vector<std::string>> dns,
                                          const std::string& config = "/etc/vpn.conf",
                                          const std::string& openvpn = FAKE_OPENVPN_PATH) {
  return OpenvpnDriver::create("example.org", openvpn, "/opt/vpn/dns-tool", config,
                               std::move(dns), "user", "secret");
}

TEST(OpenvpnDriverTest, ArgumentVector) {
  static const struct {
    std::optional<std::vector<std::string>> dns;
    const char* up;
  } kCases[] = {
      {std::nullopt, "/opt/vpn/dns-tool set dns="},
      {std::vector<std::string>{}, "/opt/vpn/dns-tool set dns="},
      {std::vector<std::string>{"10.8.0.1"}, "/opt/vpn/dns-tool set dns=10.8.0.1"},
      {std::vector<std::string>{"10.8.0.1", "10.8.0.2"},
       "/opt/vpn/dns-tool set dns=10.8.0.1,10.8.0.2"},
      {std::vector<std::string>{"10.8.0.1", "fd00::53"},
       "/opt/vpn/dns-tool set dns=10.8.0.1,fd00::53"},
  };
  fake::Scratch scratch;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.up);
    auto driver = makeDriver(c.dns);
    ASSERT_TRUE(driver->prepareTask());
    const std::string file = driver->managementPasswordFile();
    const std::string folder = file.substr(0, file.rfind('/'));
    EXPECT_EQ(driver->managementAddr(), folder + "/socket");
    const std::vector<std::string> expected = {
        "--hand-window", "30", "--dev", "tun", "--management", folder + "/socket", "unix", file,
        "--management-query-passwords", "--management-hold", "--config", "/etc/vpn.conf",
        "--ifconfig-ipv6", "fd00::1", "fd00::2", "--route-ipv6", "2000::/3",
        "--script-security", "2", "--mute", "5", "--up", c.up, "--down",
        "/opt/vpn/dns-tool restore"};
    EXPECT_EQ(driver->task()->arguments(), expected);
    EXPECT_EQ(driver->task()->launchPath(), FAKE_OPENVPN_PATH);
  }
}

TEST(OpenvpnDriverTest, ManagementPasswordFileIsPrivateFreshAndRemoved) {
  fake::Scratch scratch;
  auto first = makeDriver(std::nullopt);
  auto second = makeDriver(std::nullopt);
  ASSERT_TRUE(first->prepareTask());
  ASSERT_TRUE(second->prepareTask());
  const std::string file = first->managementPasswordFile();
  const std::string folder = file.substr(0, file.rfind('/'));
  EXPECT_EQ(folder.rfind(scratch.dir() + "/", 0), 0u);
  struct stat fileStat {}, folderStat {};
  ASSERT_EQ(lstat(file.c_str(), &fileStat), 0);
  ASSERT_EQ(lstat(folder.c_str(), &folderStat), 0);
  EXPECT_TRUE(S_ISREG(fileStat.st_mode));
  EXPECT_EQ(fileStat.st_mode & 07777, 0600u);
  EXPECT_EQ(folderStat.st_mode & 07777, 0700u);
  EXPECT_EQ(fileStat.st_uid, 0u);
  auto content = fake::Scratch::lines(file);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].size(), 64u);
  EXPECT_NE(content, fake::Scratch::lines(second->managementPasswordFile()));
  for (const auto& argument : first->task()->arguments())
    EXPECT_EQ(argument.find(content[0]), std::string::npos);

  leaveSocketAt(first->managementAddr());  // OpenVPN killed: its socket stays
  first->endRunWithoutReader();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(folder));
  const std::string other = second->managementPasswordFile();
  second.reset();  // a driver dropped without a run leaves nothing behind
  EXPECT_FALSE(std::filesystem::exists(other));
}

// At start the daemon removes the private folders an earlier run left, and nothing else.
TEST(OpenvpnDriverTest, LeftoverPrivateFoldersAreRemovedAndNothingElse) {
  fake::Scratch scratch;
  const std::string ours = scratch.path("quillon-management.left");
  const std::string foreign = scratch.path("quillon-management.foreign");
  const std::string target = scratch.path("kept");
  ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
  std::ofstream(ours + "/password") << "secret\n";
  leaveSocketAt(ours + "/socket");
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  std::ofstream(target + "/password") << "kept\n";
  std::filesystem::create_directory_symlink(target, scratch.path("quillon-management.link"));

  ManagementPassword::removeLeftovers(scratch.dir());
  EXPECT_FALSE(std::filesystem::exists(ours));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_TRUE(std::filesystem::exists(target + "/password"));
  EXPECT_TRUE(std::filesystem::is_symlink(scratch.path("quillon-management.link")));
}

TEST(OpenvpnDriverTest, PrepareFailsWithoutPrivateFolder) {
  fake::Scratch scratch;
  setenv("QUILLON_RUNTIME_DIR", (scratch.dir() + "/missing").c_str(), 1);
  EXPECT_FALSE(makeDriver(std::nullopt)->prepareTask());
}

// OpenVPN would cut a socket path longer than a socket address holds, and nothing could connect
// to what it names: a runtime folder that leaves no room for it is refused, one byte short is not.
TEST(OpenvpnDriverTest, SocketPathMustFitASocketAddress) {
  fake::Scratch scratch;
  const size_t room = 107 - std::string("/quillon-management.XXXXXX/socket").size();
  for (const size_t length : {room, room + 1}) {
    SCOPED_TRACE(length);
    const std::string base = scratch.dir() + "/" + std::string(length - scratch.dir().size() - 1, 'r');
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    setenv("QUILLON_RUNTIME_DIR", base.c_str(), 1);
    EXPECT_EQ(ManagementPassword::socketPathFits(base), length == room);
    auto driver = makeDriver(std::nullopt);
    EXPECT_EQ(driver->prepareTask(), length == room);
    if (length == room) {
      EXPECT_EQ(driver->managementAddr().size(), 107u);
    }
  }
}

TEST(OpenvpnDriverTest, OutputParser) {
  static const struct {
    const char* chunk;
    OpenvpnEvent event;
    std::optional<std::string> address;
  } kCases[] = {
      {"MANAGEMENT: unix domain socket listening on /run/q/socket",
       OpenvpnEvent::UnixSocketListening, "/run/q/socket"},
      {"x MANAGEMENT: unix domain socket listening on  /run/q/socket \r\nnext",
       OpenvpnEvent::UnixSocketListening, "/run/q/socket"},
      {"MANAGEMENT: unix domain socket listening", OpenvpnEvent::UnixSocketListening, ""},
      {"MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:54321",
       OpenvpnEvent::TcpSocketListening, "[AF_INET]127.0.0.1:54321"},
      {"a\nb MANAGEMENT: TCP Socket listening", OpenvpnEvent::TcpSocketListening, ""},
      // The first announcement decides.
      {"MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:1 "
       "MANAGEMENT: unix domain socket listening on /s",
       OpenvpnEvent::TcpSocketListening, "[AF_INET]127.0.0.1:1 MANAGEMENT: unix domain socket listening on /s"},
      {"MANAGEMENT: unix domain socket listening on /s\nMANAGEMENT: TCP Socket listening",
       OpenvpnEvent::UnixSocketListening, "/s"},
      {"management: unix domain socket listening on /s", OpenvpnEvent::Unknown, std::nullopt},
      {"management: tcp socket listening", OpenvpnEvent::Unknown, std::nullopt},
      {"MANAGEMENT: TCP Socket", OpenvpnEvent::Unknown, std::nullopt},
      {"", OpenvpnEvent::Unknown, std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(OpenvpnOutputParser::parse(c.chunk), c.event) << c.chunk;
    EXPECT_EQ(OpenvpnOutputParser::listeningAddress(c.chunk), c.address) << c.chunk;
  }
}

struct FakeRun {
  fake::Scratch scratch;
  std::shared_ptr<fake::RecordingDriverDelegate> delegate =
      std::make_shared<fake::RecordingDriverDelegate>();
  std::shared_ptr<OpenvpnDriver> driver;

  void launch(const std::vector<std::string>& config) {
    driver = makeDriver(std::nullopt, scratch.config("vpn.conf", config));
    driver->setDelegate(delegate);
    ASSERT_TRUE(driver->prepareTask());
    ASSERT_TRUE(driver->task()->launch());
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : delegate->events())
      if (e.rfind("log:", 0) == 0) out.push_back(e.substr(4));
    return out;
  }
};

TEST(OpenvpnDriverTest, ReaderLogsChunksAndReportsOneDisconnect) {
  FakeRun run;
  run.launch({"print   \t ", "print_hex 66ff6f", "print_hex c3a9", "print  two\\nlines  ",
              "print management: tcp socket listening on [AF_INET]127.0.0.1:54321",
              "print last words", "exit 1"});
  run.driver->readOutput();
  // White space alone is one empty message; invalid UTF-8 is dropped; the lower-case
  // listening text is only logged; what was still in the pipe at the end is kept.
  EXPECT_EQ(run.logs(), (std::vector<std::string>{
                            "", "\xc3\xa9", "two\nlines",
                            "management: tcp socket listening on [AF_INET]127.0.0.1:54321",
                            "last words"}));
  EXPECT_FALSE(run.driver->clientDriver());
  EXPECT_EQ(run.delegate->count("disconnect:example.org"), 1);
  EXPECT_EQ(run.delegate->events().back(), "disconnect:example.org");
  EXPECT_EQ(run.driver->state(), OpenvpnDriverState::Disconnected);
  EXPECT_FALSE(std::filesystem::exists(run.driver->managementPasswordFile()));
}

TEST(OpenvpnDriverTest, OutputLeftInPipeAfterEndIsLogged) {
  FakeRun run;
  run.launch({"print why it ended", "exit 0"});
  ASSERT_TRUE(run.driver->task()->waitUntilExit(5s));  // ended before the reader starts
  run.driver->readOutput();
  EXPECT_EQ(run.delegate->events(),
            (std::vector<std::string>{"log:why it ended", "disconnect:example.org"}));
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(OpenvpnDriverTest, ReaderWaitsQuietlyAfterOutputCloses) {
  FakeRun run;
  run.launch({"print hello", "close_stdout", "exit_on_input 0"});
  std::thread reader([&] { run.driver->readOutput(); });
  ASSERT_TRUE(fake::eventually([&] { return run.delegate->has("log:hello"); }));
  const double before = cpuSeconds();
  std::this_thread::sleep_for(500ms);  // a window to catch a reader that spins
  EXPECT_LT(cpuSeconds() - before, 0.1);
  EXPECT_FALSE(run.delegate->has("disconnect:example.org"));  // it runs until told to end
  run.driver->stdinPipe()->writeData("end");
  reader.join();
  EXPECT_EQ(run.delegate->events(),
            (std::vector<std::string>{"log:hello", "disconnect:example.org"}));
}

// A root-owned "#!" program of the test's own in the scratch folder, mode 0755.
std::string writeScript(const fake::Scratch& scratch, const std::string& name,
                        const std::string& body) {
  const std::string path = scratch.path(name);
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

// OpenVPN ended by a signal runs no down command, whether the signal kills it or crashes it
// (dumping core): the daemon's own restore runs, from the judged tool (a program or a "#!"
// script), before the disconnect; whatever its path names by then does not run, and nothing runs
// when the tool has since become writable by others.
TEST(OpenvpnDriverTest, EndedByASignalGetsTheDaemonsRestore) {
  enum class Tool { Program, Script };
  enum class Then { Nothing, MadeWritable, Replaced };
  static const struct {
    int signalNumber;
    Tool tool;
    Then then;
    std::vector<std::string> toolLog;
  } kCases[] = {
      {SIGKILL, Tool::Program, Then::Nothing, {"restore"}},
      {SIGABRT, Tool::Program, Then::Nothing, {"restore"}},
      {SIGKILL, Tool::Program, Then::MadeWritable, {}},
      {SIGKILL, Tool::Program, Then::Replaced, {"restore"}},
      {SIGKILL, Tool::Script, Then::Nothing, {"restore"}},
      {SIGKILL, Tool::Script, Then::Replaced, {"restore"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.signalNumber);
    SCOPED_TRACE(static_cast<int>(c.tool));
    SCOPED_TRACE(static_cast<int>(c.then));
    fake::Scratch scratch;
    const std::string log = scratch.path("tool.log");
    // Says what the stand-in program says, where it says it.
    const std::string tool =
        c.tool == Tool::Program
            ? scratch.dnsTool()
            : writeScript(scratch, "dns-tool.sh",
                          "echo \"$*\" >>" + log + "\necho \"tool $*\" >&2\n");
    auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
    auto driver = OpenvpnDriver::create("example.org", FAKE_OPENVPN_PATH, tool,
                                        scratch.config("vpn.conf", {"core_dumps", "print up"}),
                                        std::nullopt, "user", "pw");
    driver->setDelegate(delegate);
    ASSERT_EQ(driver->judgePaths({FAKE_OPENVPN_PATH}, {tool}, kRoot), std::nullopt);
    if (c.then == Then::Replaced) {
      const std::string other = writeScript(scratch, "other", "echo \"replaced $*\" >>" + log + "\n");
      std::filesystem::rename(other, tool);
    }
    ASSERT_TRUE(driver->prepareTask());
    ASSERT_TRUE(driver->task()->launch());
    std::thread reader([&] { driver->readOutput(); });
    ASSERT_TRUE(fake::eventually([&] { return delegate->has("log:up"); }, 20s));
    if (c.then == Then::MadeWritable) {
      ASSERT_EQ(chmod(driver->dnsManagerPath().c_str(), 0777), 0);
    }
    kill(driver->task()->processIdentifier(), c.signalNumber);
    reader.join();
    EXPECT_EQ(driver->task()->terminationStatus(), c.signalNumber);
    EXPECT_EQ(fake::Scratch::lines(log), c.toolLog);
    // What the tool says reaches the log.
    EXPECT_EQ(delegate->has("log:tool restore"), !c.toolLog.empty());
    EXPECT_EQ(delegate->events().back(), "disconnect:example.org");
  }
}

// What runs is the program judged at connect, even when its path names another file by the
// time of the launch.
TEST(OpenvpnDriverTest, LaunchRunsTheJudgedProgramNotWhatItsPathNowNames) {
  fake::Scratch scratch;
  const std::string openvpn = scratch.path("openvpn");
  std::filesystem::copy_file(FAKE_OPENVPN_PATH, openvpn);
  auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
  auto driver = OpenvpnDriver::create("example.org", openvpn, scratch.dnsTool(),
                                      scratch.config("vpn.conf", {"print up", "exit 0"}),
                                      std::nullopt, "user", "pw");
  driver->setDelegate(delegate);
  ASSERT_EQ(driver->judgePaths({openvpn}, {scratch.dnsTool()}, kRoot), std::nullopt);
  // Another program (the DNS tool stand-in, which logs its arguments) takes the name.
  const std::string other = scratch.path("other");
  std::filesystem::copy_file(FAKE_DNS_TOOL_PATH, other);
  std::filesystem::rename(other, openvpn);
  ASSERT_TRUE(driver->prepareTask());
  ASSERT_TRUE(driver->task()->launch());
  driver->readOutput();
  // Once the reader is done, all the run wrote has been read; the stand-in's "up" may share a
  // chunk with what its down command wrote just after it.
  EXPECT_TRUE(scratch.recorded("argv 0 --hand-window"));
  std::vector<std::string> lines;
  for (const auto& event : delegate->events()) {
    if (event.rfind("log:", 0) != 0) continue;
    std::istringstream chunk(event.substr(4));
    for (std::string line; std::getline(chunk, line);) lines.push_back(line);
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "up"), lines.end());
  for (const auto& line : fake::Scratch::lines(scratch.path("tool.log")))
    EXPECT_NE(line.rfind("--", 0), 0u) << line;
}

// Each DNS server joins the up command, which OpenVPN splits into words: only an address in its
// usual text form may stand there. Anything else is refused with the value named, and no command
// line is made with it.
TEST(OpenvpnDriverTest, DnsServersMustBeAddresses) {
  static const struct {
    std::string server;
    bool accepted;
  } kCases[] = {
      {"10.8.0.1", true},
      {"255.255.255.255", true},
      {"fd00::53", true},
      {"2001:DB8:0:0:0:0:0:1", true},
      {"::ffff:10.8.0.1", true},  // IPv4-mapped: still only hex digits, colons and dots
      {" -m 4755 -t /root /tmp/bash", false},
      {"10.8.0.1 -m 4755", false},
      {"10.8.0.1,10.8.0.2", false},  // would read as two entries
      {"-t", false},
      {"\"10.8.0.1\"", false},
      {"'10.8.0.1'", false},
      {"10.8.0.1\\", false},
      {"10.8.0.1\n", false},
      {"10.8.0.1\t", false},
      {std::string("10.8.0.1\0 -m 4755", 17), false},  // inet_pton would stop at the NUL
      {"", false},
      {"fe80::1%eth0", false},  // zone index
      {"010.8.0.1", false},
      {"10.8.0", false},
      {"10.8.0.256", false},
      {"0x0a.8.0.1", false},
      {"dns.example", false},
  };
  fake::Scratch scratch;
  const std::string config = scratch.config("vpn.conf", {"exit 0"});
  for (const auto& c : kCases) {
    SCOPED_TRACE(platform::text::escapeLine(c.server));
    EXPECT_EQ(OpenvpnDriver::isServerAddress(c.server), c.accepted);
    auto driver = OpenvpnDriver::create("example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
                                        config, std::vector<std::string>{"10.8.0.1", c.server},
                                        "user", "pw");
    const auto refusal = driver->judgePaths({FAKE_OPENVPN_PATH}, {scratch.dnsTool()}, kRoot);
    EXPECT_EQ(driver->prepareTask(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(refusal, std::nullopt);
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "Connect refused: the DNS server \"" + c.server +
                            "\" is not an IPv4 or IPv6 address");
  }
}

// OpenVPN unquotes and splits its up and down commands: a DNS tool path holding any of these
// would run another file, so it is refused even when the file is one root named.
TEST(OpenvpnDriverTest, DnsToolPathThatOpenvpnWouldSplitIsRefused) {
  fake::Scratch scratch;
  const std::string config = scratch.config("vpn.conf", {"exit 0"});
  for (const char* mark : {" ", "\"", "'", "\\", "\t", "\n", "\x7f"}) {
    SCOPED_TRACE(platform::text::escapeLine(mark));
    const std::string tool = scratch.path(std::string("dns") + mark + "tool");
    std::filesystem::copy_file(scratch.dnsTool(), tool,
                               std::filesystem::copy_options::overwrite_existing);
    auto driver = OpenvpnDriver::create("example.org", FAKE_OPENVPN_PATH, tool, config,
                                        std::nullopt, "user", "pw");
    const auto refusal = driver->judgePaths({FAKE_OPENVPN_PATH}, {tool}, kRoot);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("command line would split"), std::string::npos) << *refusal;
  }
}

// Only programs root named for a role run in it: any other root-owned program is refused as
// OpenVPN and as the DNS tool; a root-owned link to a named one, or a named link, is the same file.
TEST(OpenvpnDriverTest, OnlyNamedProgramsRunAsOpenvpnAndAsTheDnsTool) {
  fake::Scratch scratch;
  const std::string config = scratch.config("vpn.conf", {"exit 0"});
  const std::string tool = scratch.dnsTool();
  const std::string toolLink = scratch.path("tool-link");
  std::filesystem::create_symlink(tool, toolLink);
  const std::string openvpnLink = scratch.path("openvpn-link");
  std::filesystem::create_symlink(FAKE_OPENVPN_PATH, openvpnLink);
  const std::vector<std::string> openvpns = {"/nonexistent/openvpn", FAKE_OPENVPN_PATH};
  const std::vector<std::string> tools = {toolLink};
  const struct {
    std::string openvpn, tool;
    std::optional<std::string> refused;  // the role refused
  } kCases[] = {
      {FAKE_OPENVPN_PATH, tool, std::nullopt},
      {openvpnLink, toolLink, std::nullopt},
      {"/usr/bin/install", tool, "the OpenVPN executable \"/usr/bin/install\""},
      {FAKE_OPENVPN_PATH, "/usr/bin/install", "the DNS tool \"/usr/bin/install\""},
      // A named program in the other role.
      {tool, tool, "the OpenVPN executable \"" + tool + "\""},
      {FAKE_OPENVPN_PATH, FAKE_OPENVPN_PATH, "the DNS tool \"" FAKE_OPENVPN_PATH "\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.openvpn + " " + c.tool);
    auto driver = OpenvpnDriver::create("example.org", c.openvpn, c.tool, config, std::nullopt,
                                        "user", "pw");
    const auto refusal = driver->judgePaths(openvpns, tools, kRoot);
    if (!c.refused) {
      EXPECT_EQ(refusal, std::nullopt);
      continue;
    }
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->rfind("Connect refused: " + *c.refused, 0), 0u) << *refusal;
    EXPECT_NE(refusal->find("not a program named for that role"), std::string::npos) << *refusal;
  }
  // With nothing named, nothing runs.
  auto driver = OpenvpnDriver::create("example.org", FAKE_OPENVPN_PATH, tool, config,
                                      std::nullopt, "user", "pw");
  EXPECT_TRUE(driver->judgePaths({}, tools, kRoot));
}

// OpenVPN reads the configuration as root and logs what it cannot parse: only a configuration
// that the requesting user could read themselves is used, judged by the kernel with the user's
// ids and groups (every folder's search right counts), and the refusal says nothing of what the
// file holds.
TEST(OpenvpnDriverTest, ConfigurationMustBeReadableByTheRequester) {
  fake::Scratch scratch;
  ASSERT_EQ(chmod(scratch.dir().c_str(), 0755), 0);
  const std::string secret = "root:$6$secret-hash:19000:0:99999:7:::";
  const auto file = [&](const std::string& name, mode_t mode, gid_t group = 0) {
    const std::string path = scratch.path(name);
    std::ofstream(path) << secret << "\n";
    EXPECT_EQ(chown(path.c_str(), 0, group), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string closed = scratch.path("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const std::string shadowLike = file("shadow-like", 0640, 42);
  const std::string rootOnly = file("root-only", 0600);
  const std::string readable = file("readable.conf", 0644);
  const std::string inClosed = file("closed/readable.conf", 0644);
  const platform::UserIdentity nobodyInGroup42(65534, 65534, {7, 42});
  const struct {
    std::string config;
    std::optional<platform::UserIdentity> requester;
    bool accepted;
  } kCases[] = {
      {shadowLike, kNobody, false},
      {rootOnly, kNobody, false},
      {inClosed, kNobody, false},
      {readable, std::nullopt, false},  // nobody to judge it for
      {readable, kNobody, true},
      {shadowLike, nobodyInGroup42, true},  // by a supplementary group
      {rootOnly, kRoot, true},
      {inClosed, kRoot, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.config + " for " + (c.requester ? std::to_string(c.requester->uid()) : "none"));
    auto driver = OpenvpnDriver::create("example.org", FAKE_OPENVPN_PATH, scratch.dnsTool(),
                                        c.config, std::nullopt, "user", "pw");
    const auto refusal = driver->judgePaths({FAKE_OPENVPN_PATH}, {scratch.dnsTool()}, c.requester);
    EXPECT_EQ(!refusal, c.accepted) << refusal.value_or("");
    if (!refusal) continue;
    EXPECT_EQ(refusal->rfind("Connect refused: the OpenVPN configuration \"" + c.config + "\"", 0),
              0u)
        << *refusal;
    EXPECT_EQ(refusal->find("secret"), std::string::npos) << *refusal;
  }
}

TEST(OpenvpnDriverTest, StateByteCountAndFailureReports) {
  auto delegate = std::make_shared<fake::RecordingDriverDelegate>();
  auto driver = makeDriver(std::nullopt);
  driver->setDelegate(delegate);
  static const struct {
    const char* line;
    OpenvpnDriverState state;
    std::vector<std::string> events;
  } kCases[] = {
      {">STATE:1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,", OpenvpnDriverState::Connected,
       {"connect:example.org", "reach:example.org:1.2.3.4"}},
      {">STATE:1,EXITING,SIGTERM,,,,,", OpenvpnDriverState::Connected, {}},
      {">STATE:1,RECONNECTING,ping-restart,,,,,", OpenvpnDriverState::Reconnecting,
       {"reconnect:example.org"}},
      {">STATE:1,CONNECTED,SUCCESS,10.8.0.2,,,,", OpenvpnDriverState::Connected,
       {"connect:example.org", "reach:example.org:"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    auto command = OpenvpnStateCommand::create(c.line);
    ASSERT_TRUE(command);
    const size_t before = delegate->events().size();
    driver->clientDriverDidReceiveState(*command);
    EXPECT_EQ(driver->state(), c.state);
    auto events = delegate->events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
              c.events);
  }

  driver->clientDriverDidReceiveBytecount(100, 200);
  auto held = driver->dataUsage();
  driver->clientDriverDidReceiveBytecount(0, 0);
  EXPECT_EQ(held->bytesOut(), 200);  // an older pair stays whole
  EXPECT_EQ(driver->dataUsage()->bytesIn(), 0);
  EXPECT_EQ(driver->dataUsage()->bytesOut(), 0);
  driver->clientDriverDidFail(OpenvpnClientDriverError::AuthError);
  EXPECT_EQ(driver->state(), OpenvpnDriverState::Connected);
  auto events = delegate->events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"usage:100:200", "usage:0:0", "fail:example.org"}));
}

TEST(OpenvpnDriverTest, WithoutDelegateStateStillChanges) {
  auto driver = makeDriver(std::nullopt);
  {
    auto gone = std::make_shared<fake::RecordingDriverDelegate>();
    driver->setDelegate(gone);
  }
  driver->handleStateCommand(*OpenvpnStateCommand::create(">STATE:1,RECONNECTING,x,,,,,"));
  driver->updateDataUsage(7, 8);
  EXPECT_EQ(driver->state(), OpenvpnDriverState::Reconnecting);
  EXPECT_EQ(driver->dataUsage()->bytesIn(), 7);
}

}  // namespace
