// A stand-in for the DNS tool: appends its arguments, joined by spaces, as one line to "tool.log"
// in the folder of its own executable, and says them on standard error as "tool <arguments>".
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string folder(self, static_cast<size_t>(n));
  folder.erase(folder.rfind('/'));
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::ofstream(folder + "/tool.log", std::ios::app) << line << "\n";
  std::fprintf(stderr, "tool %s\n", line.c_str());
  return 0;
}
