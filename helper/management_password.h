#pragma once
// ManagementPassword: one OpenVPN run's private folder, a new folder that only root can enter,
// and what it holds: the path of OpenVPN's management socket (OpenVPN makes the socket there, so
// only root can connect to it) and a fresh random password, written (one line) to a file that
// only root can read, so that OpenVPN can read it from its "--management" arguments and ask it
// of whoever connects. The password itself never appears in an argument, the environment or a
// log.
//
// The folder lives as long as the OpenVPN that uses it (OpenVPN reads the file again on a
// restart by SIGHUP). remove() and the destructor delete the socket, the file and the folder;
// remove() may be called from any thread, any number of times.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class ManagementPassword {
 public:
  // The folder under which the private folders are made: $QUILLON_RUNTIME_DIR, else /run.
  static std::string defaultBaseDirectory();

  // Whether the management socket's path under this base folder fits a socket address (OpenVPN
  // would cut a longer one, and the connection could not name it).
  static bool socketPathFits(const std::string& baseDirectory);

  // Null when the socket's path would not fit, or the kernel's random source or the file system
  // fails.
  static std::unique_ptr<ManagementPassword> create(const std::string& baseDirectory);
  ~ManagementPassword();
  ManagementPassword(const ManagementPassword&) = delete;
  ManagementPassword& operator=(const ManagementPassword&) = delete;

  const std::string& password() const { return password_; }
  const std::string& filePath() const { return filePath_; }
  // Where OpenVPN is told to make its management socket; nothing is there until it does.
  const std::string& socketPath() const { return socketPath_; }

  void remove();

  // Removes the private folders (with their password files and sockets) that an earlier run of
  // the daemon left under the base folder: root-owned folders of the name this class gives,
  // nothing else.
  static void removeLeftovers(const std::string& baseDirectory);

  static constexpr size_t kRandomBytes = 32;

 private:
  ManagementPassword(std::string password, std::string directory);

  const std::string password_;
  const std::string directory_;
  const std::string filePath_;
  const std::string socketPath_;
  std::mutex mutex_;
  bool removed_ = false;
};
