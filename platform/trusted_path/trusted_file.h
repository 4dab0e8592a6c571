#pragma once
// TrustedFile: a path opened as the kernel resolves it and judged by the rules of trusted_path.h.
// When trusted, it holds an O_PATH, close-on-exec descriptor of the very entry that was judged, so
// that what is then run (execveat) or looked at is that entry and not whatever the path names
// later. Not copyable; the descriptor is closed with the object.

#include <optional>
#include <string>
#include <string_view>

#include "platform/trusted_path/trusted_path.h"

namespace platform {

class TrustedFile {
 public:
  explicit TrustedFile(std::string_view path, TrustedKind kind = TrustedKind::RegularFile);
  ~TrustedFile();
  TrustedFile(const TrustedFile&) = delete;
  TrustedFile& operator=(const TrustedFile&) = delete;

  // Absent when trusted; the reason otherwise (it never quotes a link's target).
  const std::optional<std::string>& whyUntrusted() const { return why_; }
  // The judged entry's descriptor, -1 when untrusted.
  int descriptor() const { return fd_; }

 private:
  std::optional<std::string> why_;
  int fd_ = -1;
};

}  // namespace platform
