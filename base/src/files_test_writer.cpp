// The writer the atomic-replacement test kills: replaces the file named on the command line
// with one whole version after another until it is killed. Version N is the line "N" followed
// by 64 KiB that depend on N, so a reader can tell a whole version from a torn one.
#include <string>

#include "base/files.h"

std::string fileVersion(long n);

std::string fileVersion(long n) {
  std::string s = std::to_string(n) + "\n";
  s.reserve(s.size() + 65536);
  for (int i = 0; i < 65536; i++) s.push_back(static_cast<char>('a' + (n + i) % 26));
  return s;
}

#ifndef FILE_VERSION_ONLY
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  for (long n = std::stol(argv[2]);; n++)
    if (base::writeFileAtomic(argv[1], fileVersion(n), 0600)) return 1;
}
#endif
