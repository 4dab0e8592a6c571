#pragma once
// OpenvpnClientDriver: the client side of OpenVPN's management interface.
//
// connect() starts the client's own thread, which opens a stream pair to the management socket
// (a Unix-domain socket named by its path) and serves it on its own run loop: it answers the
// start-up hold ("state on", "bytecount 1", "hold release"), answers the request for the 'Auth'
// credentials, and reports state notifications, byte counts and failures to its delegate, on
// that thread. With a management password it first answers OpenVPN's "ENTER PASSWORD:" prompt,
// and a peer that says anything else first is refused: reported as a connection error and the
// connection closed. Commands leave through a queue guarded by the process-wide lock 0, one per
// send and per space-available event.
//
// Text is joined across reads and decoded line by line: a line that is not UTF-8 is dropped alone,
// and an unfinished line longer than kMaxLineLength is dropped up to its line end.
//
// Always owned through std::shared_ptr; the running thread holds one too, so the last release
// may happen on the client's thread. disconnect() may be called from any thread at any time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/openvpn_client_driver_delegate_protocol.h"
#include "helper/openvpn_password_command.h"
#include "platform/runloop/run_loop.h"
#include "platform/stream/stream.h"

class OpenvpnClientDriver : public std::enable_shared_from_this<OpenvpnClientDriver>,
                            public platform::StreamDelegate {
 public:
  // socketPath: where OpenVPN's management interface listens.
  // managementPassword: answers OpenVPN's "ENTER PASSWORD:" prompt; absent = no password.
  static std::shared_ptr<OpenvpnClientDriver> create(
      std::string socketPath, std::string username, std::string password,
      std::optional<std::string> managementPassword = std::nullopt);

  void setDelegate(std::weak_ptr<OpenvpnClientDriverDelegateProtocol> delegate);  // before connect
  bool connect();     // starts the client thread once; false when it already has one
  void disconnect();  // any thread: close both halves, stop the recorded run loop
  ~OpenvpnClientDriver() override;

  // The stream-event handler; called by the halves on the client's run loop.
  void handleEvent(platform::Stream& stream, platform::StreamEventCode eventCode) override;

  // The halves once the thread has opened them (absent before).
  std::shared_ptr<platform::InputStream> inputStream() const;
  std::shared_ptr<platform::OutputStream> outputStream() const;

  // True once the hold has been released (and with it, the start-up dialogue is done; the
  // credentials are answered at once when asked). Any thread.
  bool dialogueDone() const { return dialogueDone_.load(); }

  static constexpr int64_t msgQueueLock = 0;
  // OpenVPN takes no user name or password longer than this (bytes, before escaping).
  static constexpr size_t kMaxCredentialLength = 256;
  // No management line is anywhere near this long; a longer one is hostile or broken.
  static constexpr size_t kMaxLineLength = 64 * 1024;

 private:
  OpenvpnClientDriver(std::string socketPath, std::string username, std::string password,
                      std::optional<std::string> managementPassword);

  void runLoop();
  bool openStreams();
  std::optional<std::vector<std::string>> readLines();
  bool takePasswordPrompt();
  std::vector<std::string> takeCompleteLines();
  void refusePeer();
  void dispatchLine(std::string_view line);
  void sendMessage(std::string message);
  void writeNextMessage();
  void releaseHold();
  void handlePasswordCommand(const OpenvpnPasswordCommand& command);
  void closeAndStop();
  std::shared_ptr<OpenvpnClientDriverDelegateProtocol> lockedDelegate() const;

  std::weak_ptr<OpenvpnClientDriverDelegateProtocol> delegate_;
  const std::string socketPath_;
  const std::string username_;
  const std::string password_;
  const std::optional<std::string> managementPassword_;

  mutable std::mutex streamsMutex_;  // guards iStream_, oStream_, currentLoop_, disconnected_
  std::shared_ptr<platform::InputStream> iStream_;
  std::shared_ptr<platform::OutputStream> oStream_;
  std::shared_ptr<platform::RunLoop> currentLoop_;
  bool disconnected_ = false;

  std::atomic<bool> clientThread_{false};
  std::deque<std::string> msgQueue_;  // guarded by ProcessLock::forNumber(msgQueueLock)

  std::atomic<bool> dialogueDone_{false};

  // Client's thread only.
  bool awaitingPasswordPrompt_;
  // Bytes received and not yet handed on as whole lines.
  std::string pending_;
  // The start of an overlong line was dropped; its rest is dropped up to the next line end.
  bool droppingLine_ = false;
};
