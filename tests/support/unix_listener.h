#pragma once
// A listening Unix-domain stream socket at "socket" in a scratch folder of its own, removed with
// it: what OpenVPN's management interface looks like to the daemon.

#include <chrono>
#include <string>

namespace test_support {

class UnixListener {
 public:
  // `prefix` names the scratch folder under /tmp.
  explicit UnixListener(const std::string& prefix = "quillon-listener");
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  // A connection that came within `timeout`, or -1.
  int accept(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Closes the socket and leaves its file: a connect to the path is then refused.
  void stopListening();

 private:
  int fd_ = -1;
  std::string folder_;
  std::string path_;
};

}  // namespace test_support
