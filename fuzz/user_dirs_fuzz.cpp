// The videos folder of a user-dirs.dirs text: whatever the bytes, the folder is absolute, holds
// no control character and ends in no slash but the root.
#include <cstdlib>

#include "fuzz_input.h"
#include "termpanes/media_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = panes::user_dirs_videos(fuzzin::text(data, size), "/home/you");
  if (dir.empty()) return 0;
  if (dir.front() != '/' || (dir.size() > 1 && dir.back() == '/')) std::abort();
  for (char c : dir)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  return 0;
}
