/*
 * Stream events on the client's run loop drive the work. Bytes go through readLines into pending_,
 * past the password prompt, and out as whole lines to dispatchLine. dispatchLine reports to the
 * delegate or queues replies with sendMessage. Each writeNextMessage call sends one reply from
 * msgQueue_, at once when the output has space and otherwise on the next space-available event.
 * streamsMutex_ shares the halves, the loop and the disconnect flag across threads; pending_,
 * droppingLine_ and awaitingPasswordPrompt_ are used on the client's thread only.
 */
#include "helper/openvpn_client_driver.h"

#include <system_error>
#include <thread>
#include <utility>

#include "helper/openvpn_bytecount_command.h"
#include "helper/openvpn_command_parser.h"
#include "platform/process_lock/process_lock.h"
#include "platform/text/text.h"

namespace {

constexpr size_t kReadSize = 1024;
// Reads per bytes-available event; what is left raises the event again, so a peer that floods
// the connection cannot keep the client reading for ever.
constexpr int kMaxReadsPerEvent = 64;
constexpr std::string_view kManagementPasswordPrompt = "ENTER PASSWORD:";

// Where the text's last line terminator (LF, CR, U+0085, U+2028, U+2029) ends; 0 when none.
size_t endOfLastLineTerminator(std::string_view text) {
  // i runs from size()-1 down to 0, since the test comes before the decrement, so empty text
  // returns 0 at once; for example "ab\ncd" returns 3.
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == '\n' || c == '\r') return i + 1;
    // U+0085 is C2 85 in UTF-8, and U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the result points
    // just past the last of those bytes.
    if (c == '\x85' && i >= 1 && text[i - 1] == '\xC2') return i + 1;
    if ((c == '\xA8' || c == '\xA9') && i >= 2 && text[i - 1] == '\x80' && text[i - 2] == '\xE2')
      return i + 1;
  }
  return 0;
}

std::string escaped(std::string_view value) {
  const std::string backslashes = platform::text::replaceAll(value, "\\", "\\\\");
  return platform::text::replaceAll(backslashes, "\"", "\\\"");
}

// A line end inside a value would end the command early and start another one; a longer value
// OpenVPN answers with an error that leaves the request unanswered.
bool isSendable(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos &&
         value.size() <= OpenvpnClientDriver::kMaxCredentialLength;
}

}  // namespace

std::shared_ptr<OpenvpnClientDriver> OpenvpnClientDriver::create(
    std::string socketPath, std::string username, std::string password,
    std::optional<std::string> managementPassword) {
  return std::shared_ptr<OpenvpnClientDriver>(
      new OpenvpnClientDriver(std::move(socketPath), std::move(username), std::move(password),
                              std::move(managementPassword)));
}

OpenvpnClientDriver::OpenvpnClientDriver(std::string socketPath, std::string username,
                                         std::string password,
                                         std::optional<std::string> managementPassword)
    : socketPath_(std::move(socketPath)),
      username_(std::move(username)),
      password_(std::move(password)),
      managementPassword_(std::move(managementPassword)),
      awaitingPasswordPrompt_(managementPassword_.has_value()) {}

OpenvpnClientDriver::~OpenvpnClientDriver() { closeAndStop(); }

void OpenvpnClientDriver::setDelegate(std::weak_ptr<OpenvpnClientDriverDelegateProtocol> delegate) {
  delegate_ = std::move(delegate);
}

bool OpenvpnClientDriver::connect() {
  bool started = false;
  // The flag is never cleared, so a client starts at most one thread in its lifetime, and a later
  // connect() returns false even after disconnect().
  if (!clientThread_.compare_exchange_strong(started, true)) return false;
  try {
    // The thread holds the client; when it is the last holder the client ends on that thread,
    // which is why the thread is never joined.
    std::thread([self = shared_from_this()]() mutable {
      self->runLoop();
      self.reset();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void OpenvpnClientDriver::disconnect() {
  {
    std::lock_guard<std::mutex> guard(streamsMutex_);
    // Set under the lock so that an openStreams() still under way sees it and closes the pair it
    // has just stored; streams already stored are closed by closeAndStop() below.
    disconnected_ = true;
  }
  closeAndStop();
}

std::shared_ptr<platform::InputStream> OpenvpnClientDriver::inputStream() const {
  std::lock_guard<std::mutex> guard(streamsMutex_);
  return iStream_;
}

std::shared_ptr<platform::OutputStream> OpenvpnClientDriver::outputStream() const {
  std::lock_guard<std::mutex> guard(streamsMutex_);
  return oStream_;
}

void OpenvpnClientDriver::runLoop() {
  openStreams();
  const auto loop = platform::RunLoop::current();
  {
    std::lock_guard<std::mutex> guard(streamsMutex_);
    currentLoop_ = loop;
  }
  loop->run();
}

bool OpenvpnClientDriver::openStreams() {
  auto pair = platform::StreamPair::toLocalSocket(socketPath_);
  if (!pair.input || !pair.output) return false;
  // Weak, so the halves do not keep the client alive.
  const std::weak_ptr<platform::StreamDelegate> self = weak_from_this();
  pair.input->setDelegate(self);
  pair.output->setDelegate(self);
  const auto loop = platform::RunLoop::current();
  // Both halves are scheduled on this thread's loop before they open, so their events are handled
  // on the client's thread.
  pair.input->scheduleInRunLoop(loop);
  pair.output->scheduleInRunLoop(loop);
  pair.input->open();
  pair.output->open();
  bool disconnected;
  {
    std::lock_guard<std::mutex> guard(streamsMutex_);
    iStream_ = pair.input;
    oStream_ = pair.output;
    disconnected = disconnected_;
  }
  // A disconnect that came while the pair was being opened still ends it.
  if (disconnected) {
    pair.input->close();
    pair.output->close();
  }
  return true;
}

void OpenvpnClientDriver::closeAndStop() {
  std::shared_ptr<platform::InputStream> input;
  std::shared_ptr<platform::OutputStream> output;
  std::shared_ptr<platform::RunLoop> loop;
  {
    std::lock_guard<std::mutex> guard(streamsMutex_);
    input = iStream_;
    output = oStream_;
    // Copies are taken under the lock and used after it is released, so the closes and the stop
    // run without holding streamsMutex_. This method may run more than once, from disconnect(),
    // the destructor or an event.
    loop = currentLoop_;
  }
  if (input) input->close();
  if (output) output->close();
  if (loop) loop->stop();
}

std::shared_ptr<OpenvpnClientDriverDelegateProtocol> OpenvpnClientDriver::lockedDelegate() const {
  return delegate_.lock();
}

void OpenvpnClientDriver::handleEvent(platform::Stream& stream,
                                      platform::StreamEventCode eventCode) {
  switch (eventCode) {
    case platform::StreamEvent::HasBytesAvailable: {
      const auto input = inputStream();
      // Events from a stream that is not the stored input are ignored.
      if (!input || &stream != input.get()) return;
      if (const auto lines = readLines()) {
        for (const std::string& line : *lines) dispatchLine(line);
      } else {
        refusePeer();
      }
      return;
    }
    case platform::StreamEvent::HasSpaceAvailable: {
      const auto output = outputStream();
      if (!output || &stream != output.get()) return;
      writeNextMessage();
      return;
    }
    case platform::StreamEvent::ErrorOccurred:
      closeAndStop();
      if (const auto delegate = lockedDelegate())
        delegate->clientDriverDidFail(OpenvpnClientDriverError::ConnectionError);
      return;
    // An end of stream closes the connection without a report to the delegate.
    case platform::StreamEvent::EndEncountered:
      closeAndStop();
      return;
    default:
      return;
  }
}

// The lines that are complete now; absent when the peer does not open with the password prompt.
std::optional<std::vector<std::string>> OpenvpnClientDriver::readLines() {
  const auto input = inputStream();
  // At most 64 reads of 1024 bytes (65536 bytes) per event; a read of zero or less stops early.
  for (int reads = 0; input && reads < kMaxReadsPerEvent && input->hasBytesAvailable(); ++reads) {
    uint8_t buffer[kReadSize];
    const int64_t count = input->read(buffer, sizeof buffer);
    if (count <= 0) break;
    pending_.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
  }
  if (pending_.empty()) return std::vector<std::string>{};
  // While the prompt is awaited, a peer that cannot be sending the prompt is refused. A partial
  // prompt such as "ENTER" waits for more bytes and yields no lines. Once the full prompt is
  // taken, the bytes after it are split into lines below.
  if (awaitingPasswordPrompt_ && !takePasswordPrompt()) return std::nullopt;
  if (awaitingPasswordPrompt_) return std::vector<std::string>{};
  return takeCompleteLines();
}

// OpenVPN sends the prompt without a line end before anything else, so it is matched on the raw
// bytes, which may arrive in pieces. False when the peer says something else first.
bool OpenvpnClientDriver::takePasswordPrompt() {
  if (pending_.starts_with(kManagementPasswordPrompt)) {
    awaitingPasswordPrompt_ = false;
    pending_.erase(0, kManagementPasswordPrompt.size());
    // The reply is queued ahead of any later command; managementPassword_ holds a value whenever
    // awaitingPasswordPrompt_ started true.
    sendMessage(*managementPassword_ + "\r\n");
    return true;
  }
  // True while the bytes so far are a prefix of the prompt, for example "ENTER P".
  return kManagementPasswordPrompt.starts_with(pending_);
}

std::vector<std::string> OpenvpnClientDriver::takeCompleteLines() {
  // Only the bytes up to the last terminator are split; the unfinished rest stays in pending_ for
  // later reads, and with no terminator everything stays.
  const size_t complete = endOfLastLineTerminator(pending_);
  std::string text = pending_.substr(0, complete);
  pending_.erase(0, complete);
  std::vector<std::string> lines;
  for (std::string& line : platform::text::splitLines(text)) {
    // The first line after an overlong drop is that line's tail, so it is skipped once and the
    // flag is cleared.
    if (std::exchange(droppingLine_, false)) continue;
    // A line cut inside a character is whole again here; one that is still not UTF-8 goes alone.
    if (platform::text::decodeUtf8(line)) lines.push_back(std::move(line));
  }
  // Measured after the complete lines are taken, so only the unfinished tail counts. For example,
  // 70000 bytes without a terminator are cleared, and in a later "xyz\nnext\n" the "xyz" is
  // dropped and "next" is kept.
  if (pending_.size() > kMaxLineLength) {
    pending_.clear();
    droppingLine_ = true;
  }
  return lines;
}

void OpenvpnClientDriver::refusePeer() {
  pending_.clear();
  closeAndStop();
  if (const auto delegate = lockedDelegate())
    delegate->clientDriverDidFail(OpenvpnClientDriverError::ConnectionError);
}

void OpenvpnClientDriver::dispatchLine(std::string_view line) {
  // A line that is classified but rejected by its create() is ignored.
  switch (OpenvpnCommandParser::parse(line)) {
    case OpenvpnCommand::State:
      if (const auto command = OpenvpnStateCommand::create(line)) {
        if (const auto delegate = lockedDelegate()) delegate->clientDriverDidReceiveState(*command);
      }
      return;
    case OpenvpnCommand::Hold:
      // Each hold line queues the three start-up commands again.
      releaseHold();
      return;
    case OpenvpnCommand::Password:
      if (const auto command = OpenvpnPasswordCommand::create(line)) handlePasswordCommand(*command);
      return;
    case OpenvpnCommand::Bytecount:
      if (const auto command = OpenvpnBytecountCommand::create(line)) {
        if (const auto delegate = lockedDelegate())
          delegate->clientDriverDidReceiveBytecount(command->bytesIn(), command->bytesOut());
      }
      return;
    case OpenvpnCommand::Unknown:
      return;
  }
}

void OpenvpnClientDriver::sendMessage(std::string message) {
  {
    std::lock_guard<platform::ProcessLock> guard(platform::ProcessLock::forNumber(msgQueueLock));
    // writeNextMessage takes the same process-wide lock, and it is the only other user of
    // msgQueue_.
    msgQueue_.push_back(std::move(message));
  }
  const auto output = outputStream();
  // Without space now, the message waits for the next space-available event.
  if (!output || !output->hasSpaceAvailable()) return;
  writeNextMessage();
}

void OpenvpnClientDriver::writeNextMessage() {
  const auto output = outputStream();
  if (!output) return;
  std::string message;
  {
    std::lock_guard<platform::ProcessLock> guard(platform::ProcessLock::forNumber(msgQueueLock));
    if (msgQueue_.empty()) return;
    message = std::move(msgQueue_.front());
    msgQueue_.pop_front();
  }
  // A short or failed write is not retried.
  output->write(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

void OpenvpnClientDriver::releaseHold() {
  // Queued in this order, so the notifications are switched on before OpenVPN leaves its hold;
  // dialogueDone_ is set once the commands are queued, not when they are written.
  sendMessage("state on\r\n");
  sendMessage("bytecount 1\r\n");
  sendMessage("hold release\r\n");
  dialogueDone_.store(true);
}

void OpenvpnClientDriver::handlePasswordCommand(const OpenvpnPasswordCommand& command) {
  switch (command.state()) {
    // An authentication failure is only reported; the connection stays open.
    case OpenvpnPasswordState::AuthError:
      if (const auto delegate = lockedDelegate())
        delegate->clientDriverDidFail(OpenvpnClientDriverError::AuthError);
      return;
    case OpenvpnPasswordState::WaitingForAuthData:
      // Both values are checked before either is sent, so one unsendable value sends neither and
      // reports AuthError.
      if (!isSendable(username_) || !isSendable(password_)) {
        if (const auto delegate = lockedDelegate())
          delegate->clientDriverDidFail(OpenvpnClientDriverError::AuthError);
        return;
      }
      // For example, the user a"b sends username 'Auth' "a\"b".
      sendMessage("username 'Auth' \"" + escaped(username_) + "\"\r\n");
      sendMessage("password 'Auth' \"" + escaped(password_) + "\"\r\n");
      return;
  }
}
