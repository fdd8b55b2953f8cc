// The relay's check of a chat command's credential request: a request it passes names https and
// a served host on its last lines, holds no url line, and the host it asks with has no line end.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_input.h"
#include "git/git.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view req = fuzzin::text(data, size);
  if (!vxm::hxGitCredOK(req)) return 0;
  static const std::set<std::string> served = {"github.com",        "gist.github.com", "gitlab.com",
                                               "bitbucket.org",     "codeberg.org",    "dev.azure.com",
                                               "ssh.dev.azure.com", "huggingface.co"};
  std::string host = vxm::hxGitCredHost(req);
  if (!served.count(host)) {
    std::fprintf(stderr, "passed a request asking for %s\n", host.c_str());
    std::abort();
  }
  return 0;
}
