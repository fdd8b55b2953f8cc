/*
 * Finds a browser executable, starts it with two pipes wired to its descriptors 3 and 4, and
 * frames the text that crosses them. start builds the arguments through launchArgs, so a caller
 * brings only a path, such as findProgram's, and a profile folder. After that, commands go through
 * sendMessage to toBrowser, and the bytes read from fromBrowser go through one MessageReader,
 * which keeps an unfinished message between calls.
 */
#include "chromium/chromium.h"

#include "plat/fs.h"

namespace chromium {

std::string findProgram(std::string_view overridePath) {
  if (!overridePath.empty()) {
    std::string p(overridePath);
    // A bare name is a file in the current folder here, as a path would be.
    if (p.find('/') == std::string::npos) p = "./" + p;
    return plat::lookPath(p);
  }
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    std::string p = plat::lookPath(name);
    if (!p.empty()) return p;
  }
  return {};
}

std::vector<std::string> launchArgs(const std::string& profile, bool root, bool headless,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> a = {"--user-data-dir=" + profile, "--remote-debugging-pipe", "--no-first-run",
                                "--no-default-browser-check", "--disable-features=Translate"};
  if (headless) a.insert(a.begin(), "--headless=new"), a.emplace_back("--hide-scrollbars");
  if (root) a.emplace_back("--no-sandbox");
  a.insert(a.end(), extra.begin(), extra.end());
  a.emplace_back("about:blank");
  return a;
}

plat::SysError start(const std::string& program, const std::string& profile, bool root, Browser& out, bool headless,
                     int parentDeathSignal, const std::vector<std::string>& extra) {
  if (plat::SysError e = plat::makeFolders(profile, 0700)) return e;
  // The child's descriptors 3 and 4 are filled one after the other from ours: none of ours may
  // be 3 or 4 itself, or the first copy would overwrite the second's source.
  std::vector<plat::Pipe> low;
  plat::Pipe in, outp;
  // A pair that touches 0 to 4 is parked in low rather than dropped, so its numbers stay taken and
  // the next pair must land higher. With 3 and 4 free, the first pair takes them and is parked,
  // and the next may get 5 and 6.
  for (;;) {
    if (plat::SysError e = plat::makePipe(in)) return e;
    if (in.read.get() > 4 && in.write.get() > 4) break;
    low.push_back(std::move(in));
  }
  for (;;) {
    if (plat::SysError e = plat::makePipe(outp)) return e;
    if (outp.read.get() > 4 && outp.write.get() > 4) break;
    low.push_back(std::move(outp));
  }
  low.clear();
  plat::SpawnOptions o;
  o.program = program;
  o.args = launchArgs(profile, root, headless, extra);
  o.parentDeathSignal = parentDeathSignal;
  o.cwd = profile;
  o.newProcessGroup = true;
  o.nullStdio = true;
  o.passFds = {{in.read.get(), 3}, {outp.write.get(), 4}};
  // A failed start leaves both pipe ends in out as they were; they are moved there only on
  // success.
  if (plat::SysError e = plat::startChild(o, out.process)) return e;
  out.toBrowser = std::move(in.write);
  out.fromBrowser = std::move(outp.read);
  return {};
}

bool sendMessage(int fd, std::string_view json) {
  std::string m;
  m.reserve(json.size() + 1);
  m.append(json);
  m.push_back('\0');
  return !plat::writeAll(fd, m).err;
}

bool MessageReader::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (broken_) return false;
  while (!bytes.empty()) {
    size_t nul = bytes.find('\0');
    std::string_view part = bytes.substr(0, nul);
    // The kept part counts too: exactly kMaxMessage bytes pass, one more breaks the reader for
    // good. Messages completed earlier in the same call stay in out.
    if (partial_.size() + part.size() > kMaxMessage) {
      broken_ = true;
      partial_.clear();
      return false;
    }
    if (nul == std::string_view::npos) {
      partial_.append(part);
      return true;
    }
    if (partial_.empty()) {
      out.emplace_back(part);
    } else {
      partial_.append(part);
      out.push_back(std::move(partial_));
      // A moved-from string has no promised content, so it is emptied before the next message is
      // collected in it.
      partial_.clear();
    }
    bytes.remove_prefix(nul + 1);
  }
  return true;
}

}  // namespace chromium
