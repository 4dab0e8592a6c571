/*
 * Tests a messaging layer over Unix SOCK_SEQPACKET sockets. It covers `WireMessage` encoding and
 * decoding of calls, replies and admissions as binary property lists, argument-kind fitting in
 * `InterfaceDescription`, pre-encoded `EncodedMessage` calls, and `Connection` and `Listener`
 * behaviour under slow, stalled, hostile or refused peers. The XpcTest fixture starts a `Listener`
 * in a temporary folder. Its delegate `Server` exports `kServerInterface` to each accepted peer
 * and records calls and invalidations in `Journal`s. Clients from `connectClient` export
 * `kClientInterface`, and raw sockets stand in for peers that send arbitrary bytes or never read.
 * `Pair` joins two adopted socketpair ends for tests without a listener. Work arrives on other
 * threads, so tests wait on `Journal` sizes with a bounded timeout before checking lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/xpc/connection.h"
#include "platform/xpc/encoded_message.h"
#include "platform/xpc/interface_description.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/remote_object_proxy.h"
#include "platform/xpc/wire_message.h"

namespace platform::xpc {
namespace {

using namespace std::chrono_literals;
using Kind = ArgumentKind;

// `echo:reply:` takes one string and awaits a reply of one string. `note:list:count:` takes a
// string, a string array and an integer, and awaits no reply.
const InterfaceDescription kServerInterface("Server", {
    {"echo:reply:", {Kind::String}, std::vector<Kind>{Kind::String}},
    {"note:list:count:", {Kind::String, Kind::StringArray, Kind::Integer}, std::nullopt},
});
// The interface each client exports and the server calls back through: one one-way method taking a
// string.
const InterfaceDescription kClientInterface("Client", {{"told:", {Kind::String}, std::nullopt}});

// Renders a value for comparison: "nil" for an absent value, quoted strings, decimal integers, and
// bracketed comma-separated arrays, so an array of "a" and 1 gives ["a",1]. Any other kind gives
// "?".
std::string describe(const Value& value) {
  if (!value) return "nil";
  if (const auto* s = value->asString()) return "\"" + *s + "\"";
  if (const auto* i = value->asInteger()) return std::to_string(*i);
  if (const auto* a = value->asArray()) {
    std::string text = "[";
    // A size over 1 means something already follows "[", so commas fall only between elements.
    for (const auto& e : *a) text += (text.size() > 1 ? "," : "") + describe(e);
    return text + "]";
  }
  return "?";
}

// The selector followed by each argument after a space, for example `echo:reply: "hi"`; an empty
// selector leaves a leading space.
std::string describe(const std::string& selector, const Arguments& arguments) {
  std::string text = selector;
  for (const auto& a : arguments) text += " " + describe(a);
  return text;
}

// Lines seen by one side, with a bounded wait.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    // Notifying while the lock is held wakes any `waitForSize` that is rechecking the size.
    changed_.notify_all();
  }
  bool waitForSize(size_t size, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    // Returns false only if the timeout passes first; a size already reached returns at once.
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= size; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers read a stable snapshot while other threads
    // keep adding.
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The serving side: accepts every peer, records each call and each invalidation.
class Server : public ListenerDelegate, public std::enable_shared_from_this<Server> {
 public:
  bool shouldAcceptNewConnection(const std::shared_ptr<Connection>& connection) override {
    // A refused peer gets no configuration and is not recorded, so its index is never used.
    if (refuse) return false;
    connection->setExportedInterface(kServerInterface);
    connection->setExportedObject([this](Invocation& invocation) {
      calls.add(describe(invocation.selector, invocation.arguments));
      // A call that awaits a reply is answered with its first argument prefixed by "re:", so "hi"
      // comes back as "re:hi".
      if (invocation.reply) invocation.reply({PlistValue("re:" + *invocation.arguments[0]->asString())});
    });
    connection->setRemoteObjectInterface(kClientInterface);
    // The index is taken under the mutex in acceptance order from 0, so the invalidation handler
    // can name which peer ended.
    const size_t index = [&] {
      std::lock_guard lock(mutex);
      connections.push_back(connection);
      return connections.size() - 1;
    }();
    // Records the index as text, so the second peer accepted ends as "1".
    connection->setInvalidationHandler([this, index] { invalidations.add(std::to_string(index)); });
    connection->resume();
    accepted.add("accepted");
    return true;
  }
  std::shared_ptr<Connection> connection(size_t index) {
    std::lock_guard lock(mutex);
    // `at` throws for an index not yet accepted.
    return connections.at(index);
  }

  bool refuse = false;
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connections;
  Journal accepted, calls, invalidations;
};

class XpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temporary[] = "/tmp/xpc-test.XXXXXX";
    dir_ = mkdtemp(temporary);
    path_ = dir_ + "/service";
    // `onPath` gives null when it cannot bind, and the ASSERT then ends the test before any
    // delegate is set.
    listener_ = Listener::onPath(path_);
    ASSERT_TRUE(listener_);
    listener_->setDelegate(server_);
    listener_->resume();
  }
  void TearDown() override {
    // The listener goes first so no new peer arrives while the existing ones are ended.
    listener_.reset();
    for (auto& c : server_->connections) c->invalidate();
    // Invalidation handlers run once per connection, so the wait is for one line per recorded
    // connection.
    server_->invalidations.waitForSize(server_->connections.size());
    // `rmdir` needs an empty folder; destroying a listener removes its socket file, as the
    // listener test checks.
    rmdir(dir_.c_str());
  }

  // A client connection that records what it is told.
  std::shared_ptr<Connection> connectClient(Journal& told, Journal* ended = nullptr) {
    // Null when nothing accepts at the path.
    auto connection = Connection::connectToPath(path_);
    if (!connection) return nullptr;
    connection->setExportedInterface(kClientInterface);
    connection->setExportedObject(
        [&told](Invocation& invocation) { told.add(describe(invocation.selector, invocation.arguments)); });
    connection->setRemoteObjectInterface(kServerInterface);
    if (ended) connection->setInvalidationHandler([ended] { ended->add("ended"); });
    connection->resume();
    return connection;
  }

  // A raw socket peer, for bytes no well-behaved client would send.
  int connectRaw() {
    // SEQPACKET keeps message boundaries, so each `send` reaches the server as one datagram,
    // decoded as one message.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zero-initialised `sun_path` supplies it while the path is
    // shorter than the field.
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A 60-second receive timeout makes a read that never gets data fail instead of hanging the
    // test.
    timeval timeout{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    return fd;
  }

  std::string dir_, path_;
  std::shared_ptr<Server> server_ = std::make_shared<Server>();
  std::unique_ptr<Listener> listener_;
};

TEST(WireMessage, RoundTripKeepsAbsentEmptyAndWideIntegers) {
  // Covers an absent argument, an empty string, an empty string array and one holding an empty
  // string, zero, both `int64_t` extremes, and 2^32, which needs more than 32 bits.
  const Arguments arguments = {std::nullopt, PlistValue(""), PlistValue::stringArray({}),
                               PlistValue::stringArray({"a", ""}), PlistValue(int64_t{0}),
                               PlistValue(std::numeric_limits<int64_t>::max()),
                               PlistValue(std::numeric_limits<int64_t>::min()),
                               PlistValue(int64_t{1} << 32)};
  // Call ids and reply ids must survive the round trip: 7 as the call's `replyId`, 9 as the
  // reply's `replyTo`.
  const auto call = WireMessage::decode(WireMessage::call("s:", arguments, 7).encode());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->kind, WireMessage::Kind::Call);
  EXPECT_EQ(call->selector, "s:");
  EXPECT_EQ(call->replyId, 7);
  EXPECT_EQ(call->arguments, arguments);
  const auto reply = WireMessage::decode(WireMessage::reply(9, {PlistValue("v")}).encode());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, WireMessage::Kind::Reply);
  EXPECT_EQ(reply->replyTo, 9);
  EXPECT_EQ(reply->arguments, Arguments{PlistValue("v")});
}

TEST(WireMessage, RejectsMalformedShapes) {
  using D = PlistValue::Dictionary;
  // An empty arguments array, so each dictionary below is otherwise acceptable and carries only
  // its named fault.
  const PlistValue args = PlistValue::Array{};
  // Together these show what decode accepts for a call or reply: only a binary property-list
  // dictionary with a non-empty string selector and an arguments array, plus an optional
  // non-negative `replyId`. A reply uses an integer `replyTo` with arguments. Any other key, the
  // XML form of a valid dictionary, a non-empty dictionary argument, or a payload of
  // `kMaxMessageSize` bytes is refused.
  static const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"garbage", "\x01\x02garbage"},
      {"truncated", WireMessage::call("s:", {PlistValue("x")}).encode().substr(0, 20)},
      {"xml form", PlistValue(D{{"selector", "s:"}, {"arguments", args}}).toXml()},
      {"root not a dictionary", PlistValue(PlistValue::Array{}).toBinary()},
      {"no arguments", PlistValue(D{{"selector", "s:"}}).toBinary()},
      {"arguments not an array", PlistValue(D{{"selector", "s:"}, {"arguments", "x"}}).toBinary()},
      {"empty selector", PlistValue(D{{"selector", ""}, {"arguments", args}}).toBinary()},
      {"selector not a string", PlistValue(D{{"selector", 1}, {"arguments", args}}).toBinary()},
      {"extra key", PlistValue(D{{"selector", "s:"}, {"arguments", args}, {"x", 1}}).toBinary()},
      {"selector and replyTo", PlistValue(D{{"selector", "s:"}, {"arguments", args}, {"replyTo", 1}}).toBinary()},
      {"negative replyId", PlistValue(D{{"selector", "s:"}, {"arguments", args}, {"replyId", -1}}).toBinary()},
      {"replyTo not an integer", PlistValue(D{{"replyTo", "1"}, {"arguments", args}}).toBinary()},
      {"non-empty dictionary argument",
       PlistValue(D{{"selector", "s:"}, {"arguments", PlistValue::Array{PlistValue(D{{"a", 1}})}}}).toBinary()},
      {"oversized", WireMessage::call("s:", {PlistValue(std::string(kMaxMessageSize, 'x'))}).encode()},
  };
  for (const auto& c : kCases) EXPECT_FALSE(WireMessage::decode(c.bytes)) << c.name;
}

// The CPU time this thread spends decoding `bytes`, in ns.
int64_t decodeNanoseconds(const std::string& bytes) {
  // The thread's own CPU clock, so time this thread spends descheduled or other threads' work is
  // not counted.
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  const int64_t start = now();
  const auto message = WireMessage::decode(bytes);
  const int64_t spent = now() - start;
  // Every message must decode, so the time measured is the successful path.
  EXPECT_TRUE(message);
  return spent;
}

// A message whose list names one string thousands of times (one byte per item on the wire)
// decodes in time that grows with its length, not with its square: eight times the items cost
// under twenty-four times the time (linear: eight to ten here, caches included; walking the list
// by index, which made 30,000 items cost a second, over a hundred). Each size keeps its fastest
// of seven rounds, the sizes taking turns, so that other work on the machine, which only ever
// adds time, counts little.
TEST(WireMessage, DecodingTimeGrowsLinearlyWithTheItemsOfAList) {
  // Freed memory stays with the process, so that after the first round no decode waits for
  // the kernel to hand out fresh pages (which, on a busy machine, can cost more than decoding).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Together with the mmap threshold, keeps large blocks on the heap and freed memory in the
  // process between rounds.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Each size doubles the last, so the largest holds eight times the items of the smallest.
  static const size_t kItems[] = {5'000, 10'000, 20'000, 40'000};
  std::vector<std::string> messages;
  for (const size_t items : kItems) {
    messages.push_back(
        WireMessage::call("s:", {PlistValue::stringArray(std::vector<std::string>(items, "x"))})
            .encode());
    // n copies of one string must encode as one shared string plus a one-byte reference per item:
    // under n + 128 bytes.
    ASSERT_LT(messages.back().size(), items + 128) << "one reference per item";
  }
  // Each size's fastest time starts at the maximum, so the first round sets it.
  std::vector<int64_t> fastest(messages.size(), std::numeric_limits<int64_t>::max());
  // A decoder that takes a second for the largest (hundreds of times a linear one) has shown
  // enough after one round.
  for (int round = 0; round < 7 && (round == 0 || fastest.back() < 1'000'000'000); ++round)
    for (size_t i = 0; i < messages.size(); ++i)
      fastest[i] = std::min(fastest[i], decodeNanoseconds(messages[i]));
  // Printed in microseconds for reading; only the ratio below is asserted.
  for (size_t i = 0; i < messages.size(); ++i)
    std::printf("%zu items: %lld us\n", kItems[i], static_cast<long long>(fastest[i] / 1000));
  // Eight times the items must cost under 24 times the time; a linear decoder gives about 8 to 10.
  EXPECT_LT(fastest.back(), 24 * fastest.front());
}

TEST(InterfaceDescription, FitsKinds) {
  static const struct {
    Arguments arguments;
    std::vector<Kind> kinds;
    bool fits;
  } kCases[] = {
      {{std::nullopt, std::nullopt, PlistValue(3)}, {Kind::String, Kind::StringArray, Kind::Integer}, true},
      {{PlistValue("a"), PlistValue::stringArray({"x"}), PlistValue(-3)}, {Kind::String, Kind::StringArray, Kind::Integer}, true},
      {{PlistValue(1)}, {Kind::String}, false},
      {{PlistValue(PlistValue::Array{PlistValue("a"), PlistValue(1)})}, {Kind::StringArray}, false},
      {{std::nullopt}, {Kind::Integer}, false},
      {{PlistValue(1.5)}, {Kind::Integer}, false},
      {{PlistValue("a")}, {Kind::String, Kind::String}, false},
      {{PlistValue("a"), PlistValue("b")}, {Kind::String}, false},
  };
  for (size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(InterfaceDescription::fits(kCases[i].arguments, kCases[i].kinds), kCases[i].fits) << i;
}

TEST_F(XpcTest, CallsRepliesAndCallbacksTravelBothWays) {
  Journal told;
  auto client = connectClient(told);
  ASSERT_TRUE(client);
  auto proxy = client->remoteObjectProxy();
  EXPECT_TRUE(proxy->conformsTo("Server"));
  // 1 << 40 needs more than 32 bits and appears in the journal as 1099511627776.
  proxy->send("note:list:count:", {std::nullopt, PlistValue::stringArray({}), PlistValue(int64_t{1} << 40)});
  proxy->send("note:list:count:", {PlistValue(""), std::nullopt, PlistValue(-1)});
  std::promise<std::optional<Arguments>> replied;
  // The reply callback gets an optional: arguments when answered, nothing otherwise.
  proxy->send("echo:reply:", {PlistValue("hi")}, [&](std::optional<Arguments> a) { replied.set_value(a); });
  auto reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  const auto arguments = reply.get();
  ASSERT_TRUE(arguments);
  EXPECT_EQ(describe("", *arguments), " \"re:hi\"");
  // Calls on one connection arrive in the order sent, which the exact list below relies on.
  ASSERT_TRUE(server_->calls.waitForSize(3));
  EXPECT_EQ(server_->calls.lines(), (std::vector<std::string>{
                                        "note:list:count: nil [] 1099511627776",
                                        "note:list:count: \"\" nil -1",
                                        "echo:reply: \"hi\"",
                                    }));

  // The first connection accepted is this client's, since no other peer has connected.
  auto back = server_->connection(0)->remoteObjectProxy();
  EXPECT_TRUE(back->conformsTo("Client"));
  back->send("told:", {PlistValue("a")});
  back->send("told:", {PlistValue(1)});   // does not fit: dropped, not sent
  back->send("nosuch:", {PlistValue("x")});  // not in the interface: dropped
  back->send("told:", {std::nullopt});
  // "told: nil" is sent after both dropped sends, so finding it second shows neither of them
  // arrived.
  ASSERT_TRUE(told.waitForSize(2));
  EXPECT_EQ(told.lines(), (std::vector<std::string>{"told: \"a\"", "told: nil"}));
}

TEST(EncodedMessage, OnlyOneWayCallsThatFitAreEncoded) {
  static const struct {
    const char* name;
    const char* selector;
    Arguments arguments;
  } kCases[] = {
      {"awaits a reply", "echo:reply:", {PlistValue("x")}},
      {"not in the interface", "nosuch:", {PlistValue("x")}},
      {"wrong kind", "note:list:count:", {PlistValue("a"), std::nullopt, PlistValue("1")}},
      {"oversized", "note:list:count:", {PlistValue(std::string(kMaxMessageSize, 'x')), std::nullopt, PlistValue(1)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only one-way calls whose selector is in the interface, whose arguments fit its kinds, and
    // whose encoding is within `kMaxMessageSize` are encoded.
    EXPECT_FALSE(EncodedMessage::call(kServerInterface, c.selector, c.arguments));
  }
  const auto message = EncodedMessage::call(kServerInterface, "note:list:count:",
                                            {std::nullopt, PlistValue::stringArray({"a"}), PlistValue(7)});
  ASSERT_TRUE(message);
  const auto decoded = WireMessage::decode(*message->bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(describe(decoded->selector, decoded->arguments), "note:list:count: nil [\"a\"] 7");
  // A one-way call is encoded without a reply id.
  EXPECT_FALSE(decoded->replyId);
}

TEST_F(XpcTest, OneEncodedMessageReachesEveryPeerWhoseInterfaceHasIt) {
  Journal toldA, toldB;
  auto a = connectClient(toldA);
  auto b = connectClient(toldB);
  ASSERT_TRUE(server_->accepted.waitForSize(2));
  // The same selector with other argument kinds is not the client's method: dropped.
  const InterfaceDescription other("Client", {{"told:", {Kind::Integer}, std::nullopt}});
  const auto foreign = EncodedMessage::call(other, "told:", {PlistValue(5)});
  const auto message = EncodedMessage::call(kClientInterface, "told:", {PlistValue("shared")});
  // Both are built; it is sending `foreign` on a proxy of `kClientInterface` that must drop it.
  ASSERT_TRUE(foreign && message);
  for (size_t i = 0; i < 2; ++i) {
    auto proxy = server_->connection(i)->remoteObjectProxy();
    // A connection hands out the same proxy on each call.
    EXPECT_EQ(proxy, server_->connection(i)->remoteObjectProxy());
    proxy->send(*foreign);
    proxy->send(*message);
  }
  // A last message in order behind them shows that nothing else came.
  const auto last = EncodedMessage::call(kClientInterface, "told:", {PlistValue("last")});
  // A message sent last after the others on each connection, so the first two lines show
  // everything that came ahead of it.
  for (size_t i = 0; i < 2; ++i) server_->connection(i)->remoteObjectProxy()->send(*last);
  const std::vector<std::string> expected{"told: \"shared\"", "told: \"last\""};
  ASSERT_TRUE(toldA.waitForSize(2));
  ASSERT_TRUE(toldB.waitForSize(2));
  EXPECT_EQ(toldA.lines(), expected);
  EXPECT_EQ(toldB.lines(), expected);
}

// Messages sent while the socket has room go out at once, the rest wait in the queue: whichever
// way each one takes, the peer receives them all, in order.
TEST_F(XpcTest, OrderHoldsWhileThePeerFallsBehindAndCatchesUp) {
  const int peer = connectRaw();
  ASSERT_TRUE(server_->accepted.waitForSize(1));
  auto proxy = server_->connection(0)->remoteObjectProxy();
  const std::string padding(200, 'p');
  // Encoded beforehand, so that the peer is not left unread for long enough to count as stalled.
  std::vector<EncodedMessage> messages;
  // 1,100 messages of over 200 bytes each, encoded up front so that sending itself is quick.
  for (int i = 0; i < 1100; ++i)
    messages.push_back(*EncodedMessage::call(kClientInterface, "told:", {PlistValue(std::to_string(i) + padding)}));
  int sent = 0;
  auto sendSome = [&](int count) {
    // `sent` counts and indexes the messages handed to the proxy, up to 1,020 here.
    for (int i = 0; i < count; ++i) proxy->send(messages.at(static_cast<size_t>(sent++)));
  };
  int received = 0;
  auto receiveUpTo = [&](int count) {
    // One datagram never exceeds `kMaxMessageSize`, so this buffer holds any single message.
    char buffer[kMaxMessageSize];
    for (; received < count; ++received) {
      const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "after " << received;
      const auto message = WireMessage::decode(std::string_view(buffer, static_cast<size_t>(n)));
      ASSERT_TRUE(message);
      // The i-th datagram must carry i, which proves order across both the direct and the queued
      // path.
      ASSERT_EQ(describe(message->selector, message->arguments),
                "told: \"" + std::to_string(received) + padding + "\"");
    }
  };
  sendSome(1000);  // far more than the socket holds
  // Reading half lets part of the queue flow out; the next 10 then join behind what is still
  // queued.
  receiveUpTo(500);
  sendSome(10);
  receiveUpTo(sent);
  sendSome(10);  // the queue has drained: these go straight to the socket
  receiveUpTo(sent);
  // Falling behind this far does not end the connection.
  EXPECT_EQ(server_->invalidations.lines(), std::vector<std::string>{});
  close(peer);
}

TEST_F(XpcTest, BadInputEndsOnlyThatConnection) {
  using D = PlistValue::Dictionary;
  static const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"garbage", "not a property list at all"},
      {"truncated plist", WireMessage::call("echo:reply:", {PlistValue("x")}, 1).encode().substr(0, 30)},
      {"unknown selector", WireMessage::call("shutdown:", {PlistValue("x")}).encode()},
      {"wrong argument kind", WireMessage::call("note:list:count:", {PlistValue("a"), PlistValue("b"), PlistValue(1)}).encode()},
      {"non-string list element", WireMessage::call("note:list:count:", {std::nullopt, PlistValue(PlistValue::Array{PlistValue(1)}), PlistValue(1)}).encode()},
      {"too few arguments", WireMessage::call("note:list:count:", {PlistValue("a")}).encode()},
      {"absent integer", WireMessage::call("note:list:count:", {std::nullopt, std::nullopt, std::nullopt}).encode()},
      {"reply without reply id", WireMessage::call("echo:reply:", {PlistValue("x")}).encode()},
      {"reply id on one-way", WireMessage::call("note:list:count:", {std::nullopt, std::nullopt, PlistValue(1)}, 4).encode()},
      {"unexpected reply", WireMessage::reply(0, {PlistValue("x")}).encode()},
      {"oversized", WireMessage::call("echo:reply:", {PlistValue(std::string(kMaxMessageSize + 10, 'x'))}, 1).encode()},
      {"empty datagram", ""},
      {"bad shape", PlistValue(D{{"selector", "echo:reply:"}}).toBinary()},
  };
  Journal told;
  // The good client is connection 0; each raw peer below becomes the next index, from 1 upward.
  auto good = connectClient(told);
  ASSERT_TRUE(good);
  ASSERT_TRUE(server_->accepted.waitForSize(1));
  size_t invalidated = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = connectRaw();
    // Waits until this raw peer, plus the good client and every earlier peer, has been accepted.
    ASSERT_TRUE(server_->accepted.waitForSize(invalidated + 2));
    const ssize_t sent = send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(c.bytes.size()));
    char byte;
    // A read of 0 is the server's orderly close, with no reply sent.
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // the server closes it
    close(fd);
    ++invalidated;
    ASSERT_TRUE(server_->invalidations.waitForSize(invalidated));
    // The k-th bad peer has index k, so the newest invalidation line must be that number.
    EXPECT_EQ(server_->invalidations.lines().back(), std::to_string(invalidated));
  }
  // The well-behaved client is still served.
  std::promise<std::optional<Arguments>> replied;
  good->remoteObjectProxy()->send("echo:reply:", {PlistValue("still")},
                                  [&](std::optional<Arguments> a) { replied.set_value(a); });
  auto reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(reply.get());
  // None of the bad inputs reached the exported object; only the good client's call did.
  EXPECT_EQ(server_->calls.lines(), std::vector<std::string>{"echo:reply: \"still\""});
}

// The stuck peer's queue grows only as fast as the good client reads, so it is its size and age,
// not an overflow, that end it.
TEST_F(XpcTest, PeerThatNeverReadsIsEndedWithoutBlockingOthers) {
  Journal told;
  auto good = connectClient(told);
  const int stuck = connectRaw();  // never reads
  ASSERT_TRUE(server_->accepted.waitForSize(2));
  auto toGood = server_->connection(0)->remoteObjectProxy();
  auto toStuck = server_->connection(1)->remoteObjectProxy();
  constexpr int kBatch = 1000;
  // Enough sends to pass the stall bound on the stuck peer's queue, with 4,000 more to spare.
  const int total = static_cast<int>(Connection::kStallQueueMessages) + 4 * kBatch;
  int sent = 0;
  while (sent < total) {
    for (int end = sent + kBatch; sent < end; ++sent) {
      toStuck->send("told:", {PlistValue(std::to_string(sent))});
      toGood->send("told:", {PlistValue(std::to_string(sent))});
    }
    // Each batch waits until the good client has read all of it, which paces the growth of the
    // stuck queue.
    ASSERT_TRUE(told.waitForSize(static_cast<size_t>(sent), 60s));
  }
  ASSERT_TRUE(server_->invalidations.waitForSize(1, 60s));
  // Only index 1, the stuck raw peer, is ended.
  EXPECT_EQ(server_->invalidations.lines(), std::vector<std::string>{"1"});
  // The good client received every message up to the last one.
  EXPECT_EQ(told.lines().back(), "told: \"" + std::to_string(sent - 1) + "\"");
  close(stuck);
}

// A peer that falls far behind with a small queue keeps its connection; a large queue that does
// not move is ended. (A short stall bound here; the pause is many times longer.)
TEST(XpcConnection, ASmallQueueNeverStallsALargeOneDoes) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto connection = Connection::adopt(fds[0]);
    connection->setRemoteObjectInterface(kClientInterface);
    // A 20 ms stall bound; the small case below leaves its queue unread for 500 ms, 25 times as
    // long.
    connection->setStallTimeout(20ms);
    Journal ended;
    connection->setInvalidationHandler([&] { ended.add("ended"); });
    connection->resume();
    auto proxy = connection->remoteObjectProxy();
    // The large case exceeds `kStallQueueMessages` by 2,000; the small case queues 1,000.
    const size_t count = large ? Connection::kStallQueueMessages + 2000 : 1000;
    for (size_t i = 0; i < count; ++i) proxy->send("told:", {PlistValue(std::to_string(i))});
    if (large) {
      EXPECT_TRUE(ended.waitForSize(1, 60s));
    } else {
      std::this_thread::sleep_for(500ms);
      timeval timeout{60, 0};
      setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      char buffer[kMaxMessageSize];
      size_t received = 0;
      // Reads until all have arrived or a read fails or times out.
      for (; received < count && recv(fds[1], buffer, sizeof buffer, 0) > 0; ++received) {
      }
      EXPECT_EQ(received, count);
      EXPECT_EQ(ended.lines(), std::vector<std::string>{});
      // The handler refers to this round's `ended`, so the connection is ended and its handler
      // awaited before that journal goes out of scope.
      connection->invalidate();
      ASSERT_TRUE(ended.waitForSize(1));
    }
    close(fds[1]);
  }
}

TEST(XpcConnection, OverflowingTheQueueEndsTheConnection) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto connection = Connection::adopt(fds[0]);
  connection->setRemoteObjectInterface(kClientInterface);
  Journal ended;
  connection->setInvalidationHandler([&] { ended.add("ended"); });
  auto proxy = connection->remoteObjectProxy();
  // One more than `kMaxQueuedMessages` is queued before `resume`, so nothing can be written yet
  // and the queue overflows.
  for (size_t i = 0; i <= Connection::kMaxQueuedMessages; ++i) proxy->send("told:", {PlistValue("x")});
  connection->resume();
  ASSERT_TRUE(ended.waitForSize(1));
  timeval timeout{60, 0};
  setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte;
  // The peer sees end of file with no data: what was queued is discarded when the connection ends.
  EXPECT_EQ(recv(fds[1], &byte, 1, 0), 0) << "ended without sending what was queued";
  close(fds[1]);
}

// Two ends of a socket pair, configured as a server and a client of kServerInterface.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    server = Connection::adopt(fds[0]);
    server->setExportedInterface(kServerInterface);
    // Keeping each call's `inFlight` token leaves that request unfinished; erasing tokens finishes
    // it.
    server->setExportedObject([this](Invocation& call) {
      std::lock_guard lock(mutex);
      tokens.push_back(call.inFlight);
      calls.add(call.selector);
    });
    server->setInvalidationHandler([this] { serverEnded.add("ended"); });
    // The client exports no object, so it only sends to the server.
    client = Connection::adopt(fds[1]);
    client->setExportedInterface(kClientInterface);
    client->setRemoteObjectInterface(kServerInterface);
    client->setInvalidationHandler([this] { clientEnded.add("ended"); });
  }
  // Both invalidation handlers refer to this `Pair`, so the destructor waits for both before its
  // members are destroyed.
  ~Pair() {
    server->invalidate();
    client->invalidate();
    serverEnded.waitForSize(1);
    clientEnded.waitForSize(1);
  }
  void note(int i) const {
    // A one-way call whose integer tells the calls apart.
    client->remoteObjectProxy()->send("note:list:count:", {std::nullopt, std::nullopt, PlistValue(i)});
  }

  std::shared_ptr<Connection> server, client;
  std::mutex mutex;
  std::vector<std::shared_ptr<void>> tokens;  // requests the server has not finished
  Journal calls, serverEnded, clientEnded;
};

TEST(XpcConnection, ClientAwaitingAdmissionSendsNothingBeforeIt) {
  Pair pair;
  // Set before `resume`, so the client holds its output from the start.
  pair.client->setAwaitsAdmission();
  pair.client->resume();
  pair.note(1);
  pair.note(2);
  // The server has not resumed, so any data in its socket would show as pending input; there is
  // none.
  EXPECT_FALSE(pair.server->hasPendingInput()) << "held until admitted";
  pair.server->admit();
  pair.server->resume();
  ASSERT_TRUE(pair.calls.waitForSize(2));
  EXPECT_EQ(pair.clientEnded.lines(), std::vector<std::string>{});
}

TEST(XpcConnection, AnythingButAdmissionFirstEndsTheWaitingClient) {
  Pair pair;
  pair.client->setAwaitsAdmission();
  pair.client->resume();
  pair.server->setRemoteObjectInterface(kClientInterface);
  // The server's first datagram is a call rather than the admission the client waits for.
  pair.server->remoteObjectProxy()->send("told:", {PlistValue("early")});
  pair.server->resume();
  ASSERT_TRUE(pair.clientEnded.waitForSize(1));
}

// Each datagram's sender is checked: one from another process, or one that passes descriptors,
// ends the connection before it is handled.
TEST(XpcConnection, SenderCheckRefusesOtherProcessesAndPassedDescriptors) {
  enum class From { ThisProcess, Child, WithDescriptor };
  for (const From from : {From::ThisProcess, From::Child, From::WithDescriptor}) {
    SCOPED_TRACE(static_cast<int>(from));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto server = Connection::adopt(fds[0]);
    server->setExportedInterface(kServerInterface);
    Journal calls, ended;
    server->setExportedObject([&](Invocation& call) { calls.add(call.selector); });
    server->setInvalidationHandler([&] { ended.add("ended"); });
    // The check accepts only datagrams whose sender's pid is this process.
    server->setSenderCheck([self = getpid()](pid_t sender) { return sender == self; });
    server->resume();
    const std::string bytes =
        WireMessage::call("note:list:count:", {std::nullopt, std::nullopt, PlistValue(1)}).encode();
    if (from == From::Child) {
      const pid_t child = fork();
      // The forked child sends one datagram under its own pid and reports a complete send through
      // its exit status; `_exit` skips the child's copy of static destructors and atexit handlers.
      if (child == 0) _exit(send(fds[1], bytes.data(), bytes.size(), 0) == ssize_t(bytes.size()) ? 0 : 1);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
      // `alignas` lets the buffer hold a `cmsghdr`; it is attached only in the descriptor case.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr header{};
      header.msg_iov = &vector;
      header.msg_iovlen = 1;
      if (from == From::WithDescriptor) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        // The descriptor passed is the sending socket itself; any descriptor in `SCM_RIGHTS`
        // serves.
        const int passed = fds[1];
        std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
      }
      ASSERT_EQ(sendmsg(fds[1], &header, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    if (from == From::ThisProcess) {
      EXPECT_TRUE(calls.waitForSize(1));
      // A call that was handled leaves the connection open, so it is ended here for the common
      // wait below.
      server->invalidate();
    } else {
      EXPECT_TRUE(ended.waitForSize(1));
      EXPECT_EQ(calls.lines(), std::vector<std::string>{});
    }
    ASSERT_TRUE(ended.waitForSize(1));
    close(fds[1]);
  }
}

// CPU time of every thread of this process but the calling one, in microseconds.
long otherThreadsCpu() {
  // The process's user and system time minus this thread's is the time of every other thread.
  rusage all{}, self{};
  getrusage(RUSAGE_SELF, &all);
  getrusage(RUSAGE_THREAD, &self);
  auto micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  return micros(all.ru_utime) + micros(all.ru_stime) - micros(self.ru_utime) - micros(self.ru_stime);
}

// With kMaxRequestsInFlight unfinished, the connection reads no further, and waits without
// spinning on the input it leaves unread; each one finished lets one more in.
TEST(XpcConnection, ReadsNoFurtherWhileTheBoundOfRequestsIsInFlight) {
  Pair pair;
  pair.client->resume();
  pair.server->resume();
  const int kMax = static_cast<int>(Connection::kMaxRequestsInFlight);
  // Five calls beyond the bound, whose tokens `Pair` keeps unfinished.
  for (int i = 0; i < kMax + 5; ++i) pair.note(i);
  ASSERT_TRUE(pair.calls.waitForSize(static_cast<size_t>(kMax)));
  // The rest waits in the socket, unread.
  for (int i = 0; i < 1000 && !pair.server->hasPendingInput(); ++i) std::this_thread::yield();
  EXPECT_TRUE(pair.server->hasPendingInput());
  // A second of wall time: a thread that polls the unread socket in a loop uses most of it even
  // on a busy machine; a waiting one uses nothing.
  const long before = otherThreadsCpu();
  std::this_thread::sleep_for(1s);
  // At most 0.2 s of other threads' CPU over one second of waiting.
  EXPECT_LT(otherThreadsCpu() - before, 200000) << "microseconds of CPU while waiting";
  EXPECT_EQ(pair.calls.lines().size(), static_cast<size_t>(kMax));
  {
    std::lock_guard lock(pair.mutex);
    // Finishing two requests lets exactly two more in, bringing the count to the bound plus two.
    pair.tokens.erase(pair.tokens.begin(), pair.tokens.begin() + 2);
  }
  ASSERT_TRUE(pair.calls.waitForSize(static_cast<size_t>(kMax + 2)));
  {
    std::lock_guard lock(pair.mutex);
    pair.tokens.clear();
  }
  ASSERT_TRUE(pair.calls.waitForSize(static_cast<size_t>(kMax + 5)));
}

TEST(WireMessage, AdmissionIsItsOwnShape) {
  // An admission decodes to its own kind; an "admitted" key that is false, or one with arguments
  // beside it, is refused.
  const auto admission = WireMessage::decode(WireMessage::admission().encode());
  ASSERT_TRUE(admission);
  EXPECT_EQ(admission->kind, WireMessage::Kind::Admission);
  using D = PlistValue::Dictionary;
  EXPECT_FALSE(WireMessage::decode(PlistValue(D{{"admitted", false}}).toBinary()));
  EXPECT_FALSE(WireMessage::decode(PlistValue(D{{"admitted", true}, {"arguments", PlistValue::Array{}}}).toBinary()));
}

TEST_F(XpcTest, InvalidationRunsExactlyOnceAndAnswersWaitingReplies) {
  Journal told, ended;
  auto client = connectClient(told, &ended);
  ASSERT_TRUE(server_->accepted.waitForSize(1));
  // The server never answers the reply: the connection ends first.
  Journal unanswered;
  // Replaces the echoing object with one that never answers, so the reply stays pending until the
  // connection ends.
  server_->connection(0)->setExportedObject([&](Invocation& call) { unanswered.add(call.selector); });
  std::promise<std::optional<Arguments>> replied;
  client->remoteObjectProxy()->send("echo:reply:", {PlistValue("x")},
                                    [&](std::optional<Arguments> a) { replied.set_value(a); });
  ASSERT_TRUE(unanswered.waitForSize(1));
  server_->connection(0)->invalidate();
  // A second `invalidate` must not run the handler again; the count checks below rely on it.
  server_->connection(0)->invalidate();
  auto reply = replied.get_future();
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  // The pending reply is answered with nothing when the connection ends.
  EXPECT_FALSE(reply.get());
  ASSERT_TRUE(ended.waitForSize(1));
  // The client has already ended; this call must not run its handler a second time.
  client->invalidate();
  ASSERT_TRUE(server_->invalidations.waitForSize(1));
  // Gives any second handler run time to show before counting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended.lines().size(), 1u);
  EXPECT_EQ(server_->invalidations.lines().size(), 1u);
  // An ended connection reports socket -1.
  EXPECT_EQ(client->socket(), -1);
  // After the end, sends are dropped and a reply is answered with nothing at once.
  bool answered = false;
  client->remoteObjectProxy()->send("echo:reply:", {PlistValue("x")},
                                    [&](std::optional<Arguments> a) { answered = !a; });
  // The reply callback has already run with nothing when `send` returns, with no waiting.
  EXPECT_TRUE(answered);
}

TEST_F(XpcTest, RefusedPeerIsClosedUnserved) {
  server_->refuse = true;
  const int fd = connectRaw();
  const std::string call = WireMessage::call("echo:reply:", {PlistValue("x")}, 0).encode();
  send(fd, call.data(), call.size(), MSG_NOSIGNAL);
  char byte;
  // The refused peer sees a close or an error, never a reply.
  EXPECT_LE(recv(fd, &byte, 1, 0), 0);
  close(fd);
  EXPECT_TRUE(server_->calls.lines().empty());
}

TEST(XpcListener, BindingReplacesOnlyStaleSockets) {
  char temporary[] = "/tmp/xpc-listener.XXXXXX";
  const std::string dir = mkdtemp(temporary);
  // `XPC_SERVICE_DIR` chooses the folder `servicePath` uses; without it, the folder is /run.
  setenv("XPC_SERVICE_DIR", dir.c_str(), 1);
  const std::string path = Listener::servicePath("com.example.Service");
  unsetenv("XPC_SERVICE_DIR");
  EXPECT_EQ(path, dir + "/com.example.Service");
  EXPECT_EQ(Listener::servicePath("x"), "/run/x");

  setenv("XPC_SERVICE_DIR", dir.c_str(), 1);
  auto first = Listener::forService("com.example.Service");
  unsetenv("XPC_SERVICE_DIR");
  ASSERT_TRUE(first);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // Mode 0666 lets any local user connect to the service socket.
  EXPECT_EQ(status.st_mode & 0777, 0666u);
  // While a listener is live, binding the same path again fails rather than taking the path over.
  EXPECT_FALSE(Listener::onPath(path)) << "a live listener keeps its socket";

  // A socket file left behind by a listener that died is replaced.
  const int orphan = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string orphanPath = dir + "/orphan";
  std::memcpy(address.sun_path, orphanPath.c_str(), orphanPath.size());
  ASSERT_EQ(bind(orphan, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The socket file stays after close with nothing listening, like one left by a listener that
  // died.
  close(orphan);
  auto replaced = Listener::onPath(orphanPath);
  EXPECT_TRUE(replaced);
  replaced.reset();
  // Destroying the listener deletes its socket file.
  EXPECT_NE(access(orphanPath.c_str(), F_OK), 0) << "invalidation removes the socket file";

  const std::string plainFile = dir + "/file";
  close(open(plainFile.c_str(), O_CREAT | O_WRONLY, 0600));
  // A regular file at the path makes `onPath` fail and is left in place.
  EXPECT_FALSE(Listener::onPath(plainFile)) << "never replaces what is not a socket";
  unlink(plainFile.c_str());
  first.reset();
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace platform::xpc
