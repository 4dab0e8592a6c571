#pragma once
// ManagementPassword: the secret that guards one OpenVPN's management port. A fresh random
// password per launch, written (one line) to a file that only root can read, in a new folder
// that only root can enter, so that OpenVPN can read it from its "--management" arguments.
// The password itself never appears in an argument, the environment or a log.
//
// The file lives as long as the OpenVPN that reads it (OpenVPN reads it again on a restart by
// SIGHUP). remove() and the destructor delete the file and its folder; remove() may be called
// from any thread, any number of times.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class ManagementPassword {
 public:
  // The folder under which the private folders are made: $QUILLON_RUNTIME_DIR, else /run.
  static std::string defaultBaseDirectory();

  // Null when the kernel's random source or the file system fails.
  static std::unique_ptr<ManagementPassword> create(const std::string& baseDirectory);
  ~ManagementPassword();
  ManagementPassword(const ManagementPassword&) = delete;
  ManagementPassword& operator=(const ManagementPassword&) = delete;

  const std::string& password() const { return password_; }
  const std::string& filePath() const { return filePath_; }

  void remove();

  // Removes the private folders (and their password files) that an earlier run of the daemon
  // left under the base folder: root-owned folders of the name this class gives, nothing else.
  static void removeLeftovers(const std::string& baseDirectory);

  static constexpr size_t kRandomBytes = 32;

 private:
  ManagementPassword(std::string password, std::string directory, std::string filePath);

  const std::string password_;
  const std::string directory_;
  const std::string filePath_;
  std::mutex mutex_;
  bool removed_ = false;
};
