// What a running turn shows on the console: the wait line, tool step lines with their last
// output rows, status lines; and the small text helpers other parts reuse.
#include <charconv>
#include <cmath>
#include <condition_variable>

#include "base/text.h"
#include "box/box.h"
#include "chat.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace vxm {

namespace {

// The units differ: kLiveRows counts rows, kKeptOutput and kLogExcerpt count bytes, and
// kCommandChars counts characters.
constexpr int kLiveRows = 6;
constexpr size_t kKeptOutput = 16384;
constexpr int kCommandChars = 96;
constexpr size_t kLogExcerpt = 300;
const char* const kEllipsis = "\xE2\x80\xA6";  // U+2026

// Counts decoded characters, not bytes, so an ellipsis of three bytes is 1. The step of at least 1
// guarantees that the loop ends even if a decode reports length 0.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += std::max<size_t>(1, base::decodeRune(s.substr(i)).second);
  return n;
}

// The first n characters of s.
std::string_view runePrefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); k++) i += std::max<size_t>(1, base::decodeRune(s.substr(i)).second);
  return s.substr(0, i);
}

// At most `max` characters; a longer text keeps max-1 of them and an ellipsis.
std::string fitRunes(std::string_view s, size_t max) {
  if (runeCount(s) <= max) return std::string(s);
  return std::string(runePrefix(s, max > 0 ? max - 1 : 0)) + kEllipsis;
}

// The whole trimmed text must be a number, so "30s" fails. "inf" and "nan" do pass, so a caller
// that needs a finite value has to check for it.
bool readsAsNumber(std::string_view v, double& out) {
  v = base::trimSpace(v);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

// Drops three kinds of sequence: ESC [ up to a final byte in 0x40 to 0x7e, ESC ] up to BEL or ESC
// \, and any other ESC with the one byte after it. A sequence cut off by the end of the text is
// dropped too: "tail" followed by ESC [12 gives "tail".
std::string stripTermEscapes(std::string_view s) {
  if (s.find('\x1b') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    if (ch != '\x1b') {
      out += ch;
      i++;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a lone ESC at the end
    char kind = s[i + 1];
    // For a two-byte sequence such as ESC 7 this already skips all of it.
    i += 2;
    if (kind == '[') {
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) i++;
      if (i < s.size()) i++;
    } else if (kind == ']') {
      while (i < s.size()) {
        if (s[i] == '\a') {
          i++;
          break;
        }
        // An ESC without a backslash after it does not end the string and is skipped with the
        // rest.
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
          i += 2;
          break;
        }
        i++;
      }
    }
  }
  return out;
}

// The unit is chosen before rounding, so 59.96 gives "60.0 s", not "1m 00s". From an hour on the
// seconds are dropped: 3725 gives "1h 02m". Negative durations show as "0.0 s".
std::string elapsedText(std::chrono::duration<double> d) {
  double sec = std::max(0.0, d.count());
  if (sec < 60) return fmt::format("{:.1f} s", sec);
  long long whole = static_cast<long long>(sec);
  if (whole >= 3600) return fmt::format("{}h {:02}m", whole / 3600, (whole % 3600) / 60);
  return fmt::format("{}m {:02}s", whole / 60, whole % 60);
}

namespace {
// Guards runCap and capStart. capStart is set by the first call that finds a usable cap and is not
// reset, so later calls draw on the same budget, even after setTurnCap changes the cap.
std::mutex capMu;
double runCap = 0;
std::optional<base::Clock::time_point> capStart;
}  // namespace

void setTurnCap(double seconds) {
  std::lock_guard lk(capMu);
  runCap = seconds;
}

// Returns a flat list of key, value, key, value, or nothing when there is no cap. With a cap of 30
// the first call reports "30.0", a call 12.3 s later "17.7", and one 100 s later the floor of
// "1.0".
std::vector<std::string> turnCapKVAt(base::Clock::time_point now) {
  std::lock_guard lk(capMu);
  double cap = runCap;
  // A cap from setTurnCap takes precedence; the environment is read only when that one is zero or
  // less.
  if (cap <= 0 && !readsAsNumber(plat::getEnv("VXM_TURN_CAP"), cap)) return {};
  // Written as !(cap > 0) so that NaN is caught too. Returning here leaves capStart unset, so an
  // unusable cap does not start the budget.
  if (!(cap > 0) || !std::isfinite(cap)) return {};
  if (!capStart) capStart = now;
  double left = std::max(1.0, cap - std::chrono::duration<double>(now - *capStart).count());
  std::string grace = plat::getEnv("VXM_TURN_CAP_GRACE");
  double g;
  // Parsed only to see whether it is a number: "7.50" is passed on as typed, and anything
  // unreadable becomes "60".
  if (!readsAsNumber(grace, g)) grace = "60";
  return {"cap", fmt::format("{:.1f}", left), "cap_grace", grace};
}

std::vector<std::string> turnCapKV() { return turnCapKVAt(base::Clock::now()); }

// ---- live lines ----

struct stepTimer::impl {
  std::mutex mu;  // guards out
  std::string out;
  // Guards quit and pairs with cv. It is separate from mu, so adding output does not contend with
  // the wait between frames.
  std::mutex runMu;
  std::condition_variable cv;
  bool quit = false;
  std::thread th;
};

// Needed because destroying a std::thread that is still joinable ends the program.
stepTimer::~stepTimer() { stop(); }

// Once this returns, the last frame and the finish step have been written and the thread no longer
// uses the writer. A second call finds nothing to join and does nothing.
void stepTimer::stop() {
  if (!p) return;
  {
    // quit changes under runMu so that the wake-up cannot fall between the thread's test of quit
    // and its sleep.
    std::lock_guard lk(p->runMu);
    p->quit = true;
  }
  p->cv.notify_all();
  if (p->th.joinable()) p->th.join();
}

std::string stepTimer::out() {
  std::lock_guard lk(p->mu);
  return p->out;
}

// Turns CR and CRLF into a single newline, so a progress bar that redraws its line becomes
// separate lines, then removes escapes and control bytes other than newline and tab.
void stepTimer::progress(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r') {
      norm += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else {
      norm += text[i];
    }
  }
  std::string clean;
  // The bytes are unsigned here because UTF-8 bytes from 0x80 up would be negative as signed
  // chars, fail the test against 0x20 and be lost.
  for (unsigned char ch : stripTermEscapes(norm))
    if (ch == '\n' || ch == '\t' || (ch >= 0x20 && ch != 0x7f)) clean += char(ch);
  std::lock_guard lk(p->mu);
  p->out += clean;
  // Cuts from the front, so the newest output is what remains.
  if (p->out.size() > kKeptOutput) p->out.erase(0, p->out.size() - kKeptOutput);
}

namespace {

// Runs `draw` at once and then every `period` until stopped, then `finish`, on a task of the
// timer's own.
std::unique_ptr<stepTimer> startDrawing(std::shared_ptr<stepTimer::impl> p, std::chrono::milliseconds period,
                                        std::function<void()> draw, std::function<void()> finish) {
  auto t = std::make_unique<stepTimer>();
  t->p = p;
  // The thread holds its own reference to p, so the state lasts as long as the drawing does.
  p->th = std::thread([p, period, draw = std::move(draw), finish = std::move(finish)] {
    for (;;) {
      draw();
      std::unique_lock lk(p->runMu);
      // Drawing happens outside runMu. A timeout returns false and leads to the next frame; a quit
      // that is already set ends the wait at once, so at least one frame precedes finish.
      if (p->cv.wait_for(lk, period, [&] { return p->quit; })) break;
    }
    finish();
  });
  return t;
}

// The cursor rests on the last line of the block, so 3 lines need 2 up. A one-line block needs
// only a carriage return, as moving up would leave it.
std::string backToStart(int lines) { return lines > 1 ? fmt::format("\x1b[{}F", lines - 1) : "\r"; }

}  // namespace

// The writer is held by reference and must outlive the timer's thread. `now` is also called on
// that thread, not just here.
std::unique_ptr<stepTimer> startWaitLine(base::Writer& w, clockFn now) {
  auto start = now();
  return startDrawing(
      std::make_shared<stepTimer::impl>(), std::chrono::milliseconds(250),
      [&w, now, start] {
        std::string line = "\r\x1b[K  thinking";
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - start).count();
        if (secs >= 1) line += fmt::format(" \xC2\xB7 {} s", secs);
        (void)w.write(line);
      },
      [&w] { (void)w.write("\r\x1b[K"); });
}

// Keeps the first line of the input and marks dropped lines with " …" before fitting, so the mark
// counts towards the 96 characters.
std::string stepCommand(std::string_view input) {
  std::string_view in = base::trimSpace(input);
  std::string cmd;
  if (auto nl = in.find_first_of("\r\n"); nl != std::string_view::npos)
    cmd = std::string(base::trimSpace(in.substr(0, nl))) + " " + kEllipsis;
  else cmd = std::string(in);
  return fitRunes(cmd, kCommandChars);
}

std::string stepLine(const std::string& name, const std::string& command, std::chrono::duration<double> running,
                     int cols) {
  std::string head = "  " + name + ": ";
  std::string tail = " \xC2\xB7 running " + elapsedText(running);
  // The extra 1 leaves the last column free. The floor of 2 keeps one character and an ellipsis of
  // a longer command, even if the line then exceeds a narrow terminal.
  long room = long(cols) - long(runeCount(head)) - long(runeCount(tail)) - 1;
  if (room < 2) room = 2;
  return head + fitRunes(command, size_t(room)) + tail;
}

std::pair<std::vector<std::string>, int> liveRows(std::string_view text, int rows, int width) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> out;
  if (text.empty() || rows <= 0) return {out, 0};
  std::vector<std::string_view> all;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    all.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  int left = std::max(0, int(all.size()) - rows);
  for (size_t i = size_t(left); i < all.size(); i++) {
    std::string line;
    // Tabs are expanded before fitting, because a tab would count as one character but take more
    // columns on the screen.
    for (char ch : all[i]) line += ch == '\t' ? std::string(4, ' ') : std::string(1, ch);
    out.push_back(fitRunes(line, size_t(std::max(1, width))));
  }
  return {out, left};
}

std::unique_ptr<stepTimer> startStepTimer(base::Writer& w, const std::string& name, const std::string& input,
                                          clockFn now, std::function<int()> cols) {
  std::string shown = (name.empty() || name == "SH") ? "sh" : name;
  std::string cmd = stepCommand(input);
  auto start = now();
  // Height of the previous frame, which tells the next one how far to move up. It starts at 1,
  // since the cursor is on the block's first line. Only the timer's thread uses it once drawing
  // has begun, so it needs no lock.
  auto lastLines = std::make_shared<int>(1);
  // The drawing reads the timer's output, so the state is made first and shared.
  auto p = std::make_shared<stepTimer::impl>();
  std::weak_ptr<stepTimer::impl> wp = p;
  auto draw = [&w, shown, cmd, now, start, cols, lastLines, wp] {
    auto p = wp.lock();
    if (!p) return;
    // Asked again for each frame, so a change of window width takes effect at the next one.
    int c = cols ? cols() : 80;
    std::string buf = backToStart(*lastLines);
    buf += "\x1b[K" + stepLine(shown, cmd, now() - start, c);
    int lines = 1;
    // Four columns go to the indent and one stays free. Below 6 columns only the step line is
    // drawn.
    if (c - 5 >= 1) {
      std::string out;
      {
        // The text is copied under the lock and formatted after it, so progress() does not wait
        // for a slow terminal.
        std::lock_guard lk(p->mu);
        out = p->out;
      }
      auto [rows, above] = liveRows(out, kLiveRows, c - 5);
      if (above > 0) {
        buf += fmt::format("\r\n\x1b[K    \x1b[2m[{} lines above]\x1b[0m", above);
        lines++;
      }
      for (const auto& r : rows) {
        buf += "\r\n\x1b[K    \x1b[2m" + r + "\x1b[0m";
        lines++;
      }
    }
    // When this frame is shorter than the last, old rows remain below the cursor and are erased
    // here.
    if (lines < *lastLines) buf += "\x1b[J";
    *lastLines = lines;
    (void)w.write(buf);
  };
  auto finish = [&w, lastLines] { (void)w.write(backToStart(*lastLines) + "\x1b[J\r\x1b[K"); };
  return startDrawing(p, std::chrono::milliseconds(100), draw, finish);
}

// The hint depends on the wording of msg: without the phrase "starts with a summary", or without
// an id, the result is empty.
std::string carryHint(const std::string& id, const std::string& msg) {
  if (id.empty() || msg.find("starts with a summary") == std::string::npos) return "";
  return fmt::format(
      "\nvxm: to go on from it: vxm --carry {0} -p TEXT (or vxm chat --carry {0}) opens a new chat with its summary "
      "and files",
      id);
}

// Appends one line per event with the time in milliseconds, type, name and excerpt. Newlines are
// written as \n to keep each event on one line. The 300 bytes are counted before that, so the
// written excerpt can be longer. Logging is best effort: a failed open or write is not reported.
void stepsLog(const std::string& type, const std::string& name, const std::string& input, const std::string& text) {
  std::string path = plat::getEnv("VXM_STEPS_LOG");
  if (path.empty() || type == "tool_progress") return;
  std::string excerpt = (input.empty() ? text : input).substr(0, kLogExcerpt);
  std::string flat;
  for (char ch : excerpt) flat += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string line = fmt::format("{} {} {} {}\n", ms, type, name, flat);
  // Mode 0600 limits a newly created file to its owner, since the log holds tool input and output.
  auto owned = plat::openFd(path, plat::oflags::write | plat::oflags::append | plat::oflags::create, 0600);
  if (!owned) return;
  (void)plat::writeAll(owned->get(), line);
}

// An empty result means there is nothing to print, which is also the answer for any phase not
// named here.
std::string statusLine(const std::map<std::string, std::string>& keys) {
  std::string phase = keyOr(keys, "phase"), msg = keyOr(keys, "msg");
  if (phase == "usage" || phase == "paused" || phase == "queued" || phase == "answering" || phase == "preparing")
    return "vxm: " + msg + "\n";
  if (phase == "failed") return "vxm: " + (msg.empty() ? std::string("your box did not come back") : msg) + "\n";
  if (phase == "ladder") return msg.empty() ? "" : "  \xC2\xB7 " + msg + "\n";
  if (phase == "resumed") return "vxm: your box is back\n";
  if (phase == "upgrading") {
    std::string eta = keyOr(keys, "eta_s");
    return fmt::format("\nvxm: your box is restarting (about {} s); typing is kept and sent when it is back\n",
                       eta.empty() ? "30" : eta);
  }
  return "";
}

}  // namespace vxm
