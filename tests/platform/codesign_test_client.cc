// A small program for the code-signing tests: connects to the Unix socket at argv[1] and
// stays until the other end closes (or 20 s pass). With a second argument "exit" it leaves at
// once after connecting.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// Patched in the copied file by the tests to make a program that changed after signing.
extern "C" {
volatile const char kPatchMe[] = "QUILLON-CODESIGN-PATCH-ME";
}

int main(int argc, char** argv) {
  if (argc < 2 || kPatchMe[0] == '\0') return 2;
  alarm(20);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  if (argc > 2 && std::strcmp(argv[2], "exit") == 0) return 0;
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  return 0;
}
