// The chat command: options, the chat on the box, and then the line UI or the turns of a
// headless run; it always leaves by detaching, so the chat goes on running on the box.
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/ctxio.h"
#include "base/tasks.h"
#include "base/text.h"
#include "box/box.h"
#include "chat.h"
#include "files.h"
#include "helptext.h"
#include "core/client.h"
#include "core/links.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "core/version.h"
#include "hosttools/hosttools.h"
#include "plat/fs.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// In bytes, 1,048,576. A longer line makes the scanner fail, which the reader in prompt treats
// like the end of input.
constexpr size_t kMaxLine = 1 << 20;
// The keepalive task looks every half interval, so every 10 s with this value.
constexpr auto kKeepAlive = 20s;

// Stands in for stderr in a quiet run and reports success for each write, so writers carry on as
// usual.
class discardWriter final : public base::Writer {
 public:
  base::Error write(std::string_view) override { return {}; }
};

// The whole string must be a number: "12.5" gives 12.5, while "" and "12x" give 0 and so rank as
// the oldest.
double lastOf(const std::string& v) {
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  return ec == std::errc() && p == v.data() + v.size() ? d : 0;
}

// Picks or makes the chat; true when an existing one was taken.
base::Result<bool> chooseChat(chatConn& k, const chatArgs& a) {
  // Returns false on success because the chat is new; the id comes from the box's reply.
  auto make = [&](const std::string& name, const std::string& carry) -> base::Result<bool> {
    std::vector<std::string> kv = {"name", name};
    if (!carry.empty()) kv.insert(kv.end(), {"carry", carry});
    auto ok = k.r->request("NEW", {}, nullptr, kv);
    if (!ok) return std::unexpected(ok.error());
    k.id = ok->keys["id"];
    return false;
  };
  std::string envSession = plat::getEnv("VXM_SESSION");
  if (!a.sessionID.empty()) {
    auto rows = k.listEvents(nullptr);
    if (!rows) return std::unexpected(rows.error());
    std::string found;
    for (const auto& s : *rows)
      if (s.id == a.sessionID || s.name == a.sessionID) found = s.id;
    // An unknown id or name is not an error: a new chat is made with that text as its name.
    if (found.empty()) return make(a.sessionID, "");
    k.id = found;
    return true;
  }
  if (!a.carry.empty()) return make("main", a.carry);
  // The id is taken as given, without a look at the list, so a wrong one can show up only later,
  // when chatLine attaches.
  if (!a.resume.empty()) {
    k.id = a.resume;
    return true;
  }
  if (!envSession.empty()) {
    k.id = envSession;
    return true;
  }
  if (a.newChat || (a.print && !a.cont)) return make("main", "");
  auto rows = k.listEvents(nullptr);
  if (!rows) return std::unexpected(rows.error());
  const session* best = nullptr;
  for (const auto& s : *rows)
    if (!best || lastOf(s.last) >= lastOf(best->last)) best = &s;
  if (!best) return make("main", "");
  k.id = best->id;
  return true;
}

// The chat's tools on this computer: working folder, the run's policy with its decision events,
// and the approvals the command line gave.
base::Error setUpHostTools(chatConn& k, const chatArgs& a, headless* hl) {
  client& c = k.c;
  auto made = newHostTools(a.cwd, c.settings);
  if (!made) return errUsage("--cwd: {}", made.error());
  std::shared_ptr<hostTools> t = std::move(*made);
  // A `vxm -p` run whose input is no terminal has nobody there to answer a question.
  const bool pipedPrint = a.print && !k.console.inputTTY;
  // Without any of these options the tools keep whatever policy newHostTools gave them.
  if (!a.cwd.empty() || !a.policy.empty() || !a.onAsk.empty() || !a.allow.empty() || !a.deny.empty() || pipedPrint) {
    auto pol = buildHostPolicy(a.policy, a.onAsk, a.allow, a.deny);
    if (!pol) return pol.error();
    // Fills in only a missing choice, so an explicit onAsk still holds in a piped run.
    if (pipedPrint && (*pol)->onAsk.empty()) (*pol)->onAsk = "deny";
    (*pol)->decided = [hl](const std::string& kind, const std::string& subject, const std::string& decision,
                           const std::string& rule) {
      if (!hl) return;
      hl->emit("host_request", "",
               {{"kind", kind},
                {"target", subject},
                {"decision", decision},
                {"rule", rule.empty() ? nlohmann::json(nullptr) : nlohmann::json(rule)}});
    };
    t->policy = *pol;
  }
  // With VXM_AGENT_CONTEXT set, approvals given on the command line are ignored for both the
  // session and the devices.
  const bool agent = !plat::getEnv("VXM_AGENT_CONTEXT").empty();
  t->enabled = true;
  t->allowSession = a.hostYes && !agent;
  t->devicesYes = a.devicesYes && !agent;
  // chatLine swaps stderr_ for a quiet run before it calls this, so the log is then silent too.
  t->log = c.stderr_;
  if (auto tool = links().devicesTool)
    t->devices = [&c, tool](const base::Context& ctx, const hostResult& args, const hostAskFn& ask,
                            const hostAskFn& every, base::Writer* log) { return tool(c, ctx, args, ask, every, log); };
  hostWireWorld(*t, k);
  k.tools = std::move(t);
  return {};
}

// A question of the host tools while a turn runs. The line reader is then already waiting on
// the terminal, so a second read of it would race for the answer: the answer is the next line
// the person types, handed over by the line loop.
struct lineQuestion final : base::Reader {
  explicit lineQuestion(base::Context ctx) : ctx(std::move(ctx)) {}
  // Asks for a new line only when the last one is used up. An answer "yes" becomes "yes\n"; a
  // buffer of three bytes takes "yes" and the next call gives "\n" without waiting. If the context
  // ends first, the answer is a bare "\n".
  base::Result<size_t> read(std::span<char> buf) override {
    if (pending.empty()) {
      // Tells the line loop, which runs on another task, to hand over the next line as an answer
      // instead of keeping it as a later message. The wait is cut into 50 ms pieces so that the
      // end of the context is noticed.
      open = true;
      std::optional<std::string> line;
      while (!line && !ctx.done()) line = answers.recvFor(50ms);
      open = false;
      pending = line.value_or("") + "\n";
    }
    size_t n = std::min(buf.size(), pending.size());
    std::copy_n(pending.data(), n, buf.data());
    pending.erase(0, n);
    return n;
  }
  base::Context ctx;
  std::atomic<bool> open{false};
  base::Chan<std::string> answers{1};
  std::string pending;
};

// The line UI: lines from the person, one user turn at a time, Ctrl-C and typed-ahead lines.
// `endTurns` ends the chat's Context: the way out when a turn abandoned on leaving has not
// ended by itself, since the turn works on the chat, which goes when the command returns.
base::Error prompt(chatRun& r, const std::function<base::Error(const std::string&)>& runUserTurn,
                   const base::CancelFunc& endTurns) {
  chatConn& k = r.cc;
  client& c = k.c;
  intrQueue intr(2);
  // The client now points at a local variable, so this must be reset before prompt returns; the
  // destructor of leaving does it first.
  c.lineIntr.store(&intr);

  // The line reader and the running turn end before the line UI returns: the reader stops
  // reading the terminal (the next reader of it gets every line), the turn lets go of the chat.
  base::TaskGroup reader, turns;
  struct leaving {
    client& c;
    base::TaskGroup& reader;
    base::TaskGroup& turns;
    const base::CancelFunc& endTurns;
    // Runs on every return from prompt. A turn that has already ended leaves the chat's context
    // alone; one still running is cancelled first, since stop would otherwise wait for a turn that
    // may not end by itself.
    ~leaving() {
      c.lineIntr.store(nullptr);
      reader.stop();
      if (!turns.waitFor(std::chrono::seconds(0))) endTurns();
      turns.stop();
    }
  } un{c, reader, turns, endTurns};

  // Unbuffered hand-over: a line is read only when the loop is ready for it... the queue holds
  // one line so that typed-ahead lines wait in the reader, in order.
  auto lines = std::make_shared<base::Chan<std::string>>(1);
  // The end of input, a read error and an overlong line all end the loop and close the queue,
  // which is how the line loop learns that no more input comes.
  reader.go([lines, in = c.stdin_](const base::Context& rctx) {
    base::BoundReader bound(rctx, in);
    lineScanner sc(bound, kMaxLine);
    for (;;) {
      auto l = sc.next();
      if (!l || !*l) break;
      if (!lines->send(rctx, std::move(**l))) break;
    }
    lines->close();
  });

  // Lines typed during a turn that were neither an answer nor an immediate exit; they are used in
  // order before new input is read.
  std::deque<std::string> typedAhead;
  bool inputEnded = false;
  // Shared with the approve callback because this local goes before un waits for the turns: a turn
  // being abandoned may still be reading from it.
  auto question = std::make_shared<lineQuestion>(k.ctx);
  auto leave = [&] {
    (void)c.stdout_->write("\n");
    k.leave();
    return base::Error();
  };
  // Waits for a line, a Ctrl-C or the end of the context: none for the last two.
  auto nextEvent = [&](std::optional<std::string>& line, bool& ctrlC) {
    ctrlC = false;
    for (;;) {
      if (k.ctx.done()) return false;
      // Looked at before the lines, so a Ctrl-C wins over a line that is already waiting.
      if (intr.tryRecv()) {
        ctrlC = true;
        return false;
      }
      if (!inputEnded) {
        if (auto l = lines->recvFor(20ms)) {
          line = std::move(*l);
          return true;
        }
        if (lines->closed() && !lines->tryRecv()) {
          inputEnded = true;
          line.reset();
          return true;
        }
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
  };

  for (;;) {
    (void)c.stdout_->write("\n> ");
    std::string line;
    // Comes before the test of inputEnded, so with piped input the queued lines still get their
    // turns before the chat is left.
    if (!typedAhead.empty()) {
      line = std::move(typedAhead.front());
      typedAhead.pop_front();
    } else {
      if (inputEnded) return leave();
      std::optional<std::string> got;
      bool ctrlC = false;
      if (!nextEvent(got, ctrlC) || !got) return leave();
      line = std::move(*got);
    }
    std::string trimmed(base::trimSpace(line));
    if (trimmed == "/exit" || trimmed == "/quit") return leave();
    if (auto [arg, yes] = isHostLine(line); yes) {
      std::string said =
          plat::getEnv("VXM_NO_HOST_TOOLS").empty() ? hostCmd(k, arg) : "Computer tools are off in a shared session.";
      (void)c.stdout_->write(said + "\n");
      continue;
    }
    // The GitHub sign-in is answered here, never sent to the box as a message.
    if (auto words = base::fields(line); !words.empty() && words[0] == "/github") {
      words.erase(words.begin());
      base::Error err = links().githubCmd ? links().githubCmd(c, k.ctx, words, *c.stdout_) : notAvailable("github");
      if (err) (void)c.stderr_->write("vxm: " + err.text() + "\n");
      continue;
    }
    if (auto [words, yes] = isNarrationLine(line); yes) {
      if (auto err = narrationCmd(c, k.ctx, words, *c.stdout_)) (void)c.stderr_->write("vxm: " + err.text() + "\n");
      continue;
    }
    if (auto [words, yes] = isCardLine(line); yes) {
      // Each card line replaces the held prompt, so "/cards" or a wrong number drops it. The local
      // commands handled above continue before this point and leave it held.
      k.cardHeld = cardCmd(c, k.ctx, r.cards, words, *c.stdout_);
      continue;
    }
    // An empty line sends the held prompt; any other text is sent in its place. The prompt is
    // dropped either way, so a second Enter does not send it again.
    if (!k.cardHeld.empty()) {
      if (trimmed.empty()) line = k.cardHeld;
      k.cardHeld.clear();
      // line may have changed, and the blank test below must see the new text.
      trimmed = std::string(base::trimSpace(line));
    }
    if (trimmed.empty()) continue;

    if (k.tools && k.console.inputTTY)
      k.tools->approve = [question, &c](const std::string& prompt, bool explicitRead) {
        // Clears what an earlier question left behind, such as the empty answer sent on an
        // interrupt, so that it cannot answer this one.
        question->pending.clear();
        while (question->answers.tryRecv()) {
        }
        return ttyApproveOn(*question, *c.stderr_, prompt, explicitRead);
      };
    // Both channels are shared and line is copied into the task, because after a second Ctrl-C the
    // turn can outlive this pass of the loop. runUserTurn can be a reference: it belongs to
    // chatLine, and prompt stops the turns before it returns.
    auto result = std::make_shared<base::Chan<base::Error>>(1);
    auto turnDone = std::make_shared<base::Chan<int>>(1);
    turns.go([result, turnDone, &runUserTurn, line](const base::Context&) {
      result->trySend(runUserTurn(line));
      turnDone->trySend(0);
    });
    base::Error turnErr;
    bool interrupted = false;
    for (;;) {
      if (auto e = result->recvFor(20ms)) {
        turnErr = *e;
        break;
      }
      if (intr.tryRecv()) {
        // The first Ctrl-C asks the box to cancel and keeps waiting for the turn's result; only
        // the second gives up on the turn and leaves.
        if (interrupted) {
          k.abandon(*turnDone);
          (void)c.stdout_->write("\n");
          return {};
        }
        interrupted = true;
        if (auto s = k.cur.load()) (void)s->Write(encodeFrame("CANCEL", "", {}));
        (void)c.stderr_->write("\nvxm: interrupting the turn (ctrl-c again leaves)\n");
        continue;
      }
      // A question has no answer once the turn is interrupted or the input has ended.
      if ((interrupted || inputEnded) && question->open) question->answers.trySend("");
      // After an interrupt, new lines stay in the queue and are read at the next prompt.
      if (interrupted || inputEnded) continue;
      if (auto l = lines->tryRecv()) {
        // An open question takes the line first, so even "/exit" is then an answer.
        if (question->open) {
          question->answers.trySend(std::move(*l));
          continue;
        }
        std::string t(base::trimSpace(*l));
        // exitNow is set when input is a terminal: the person leaves at once. From a pipe, "/exit"
        // is queued like any line and takes effect after the lines before it.
        if ((t == "/exit" || t == "/quit") && k.exitNow) {
          k.abandon(*turnDone);
          (void)c.stdout_->write("\n");
          return {};
        }
        typedAhead.push_back(std::move(*l));
      } else if (lines->closed()) {
        inputEnded = true;
      }
    }
    // After a Ctrl-C, an error that says "cancelled" is the expected outcome and is not reported;
    // other errors still are.
    if (turnErr && interrupted && turnErr.text().find("cancelled") != std::string::npos) turnErr = {};
    if (turnErr) {
      (void)c.stderr_->write("vxm: " + turnErr.text() + "\n");
      // A lost connection ends the line UI, while after any other error the next prompt is shown.
      if (base::as<lostError>(turnErr)) return turnErr;
    }
    if (inputEnded && typedAhead.empty()) return leave();
  }
}

}  // namespace

base::Error chatLine(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  return chatLine(c, ctx, args, consoleOf(c));
}

base::Error chatLine(client& c, const base::Context& ctx, const std::vector<std::string>& args, chatConsole console) {
  auto parsed = parseChatArgs(args);
  if (!parsed) return parsed.error();
  chatArgs a = std::move(*parsed);
  if (a.help) {
    return c.stdout_->write(a.print ? std::string(helptext::headless) : std::string(helptext::chat));
  }
  if (a.print) {
    // Both settings come before the connection is made; chooseChat reads newChat to decide between
    // a new chat and the latest one.
    c.failFast = true;
    if (!a.cont) a.newChat = true;
  }
  if (a.print && !a.havePrompt && a.inputFormat != "stream-json") {
    // Input is read to its end before anything is dialled. Only line ends are cut, so "fix
    // this\r\n" becomes "fix this" and leading blanks stay. A failed read counts as empty and
    // gives the usage error.
    auto all = base::readAll(*c.stdin_);
    std::string text = all ? *all : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (base::trimSpace(text).empty())
      return errUsage("vxm -p: no prompt (give TEXT, or pipe it on stdin; vxm -p --help)");
    a.prompt = text;
  }

  // Declared before k, so it is destroyed after it; the policy callback and the chat run keep
  // plain pointers to this object.
  std::unique_ptr<headless> hl;
  bool jsonForm = a.outputFormat == "json" || a.outputFormat == "stream-json";
  // True once the run's result has been written, so that finish does not write a second one.
  bool mapped = false;
  std::shared_ptr<base::Writer> oldErr;
  if (a.print) {
    hl = std::make_unique<headless>(jsonForm ? c.stdout_ : nullptr, a.outputFormat == "stream-json", a.partial,
                                    a.maxTurns);
    if (a.timeout > 0) setTurnCap(a.timeout);
    if (a.quiet) {
      oldErr = c.stderr_;
      c.stderr_ = std::make_shared<discardWriter>();
      console.errorTTY = false;
    }
  }
  // Every return from here on goes through finish, which puts stderr back after a quiet run and
  // writes the result object for a run that failed before its turns were done.
  auto finish = [&](base::Error err) {
    if (oldErr) c.stderr_ = oldErr;
    if (hl && !mapped && err) {
      hl->result(err);
      if (jsonForm) err = base::makeError<jsonSaid>(err);
    }
    return err;
  };

  // -p -v asks for the same lines as VXM_STATS=1.
  bool stats = (a.print && a.verbose) || plat::getEnv("VXM_STATS") == "1";
  auto t0 = base::Clock::now();
  // The chat's own Context, so that the line UI can end a turn it left behind.
  auto [kctx, endChat] = base::withCancel(ctx);
  chatConn k(c, kctx);
  k.console = std::move(console);
  k.printMode = a.print;
  k.exitNow = k.console.inputTTY;
  // Step events are needed for the JSON forms and, even with text output, to count against a limit
  // of turns.
  k.wantSteps = hl && (jsonForm || a.maxTurns > 0);
  chatRun r(k);
  r.hl = hl.get();
  // Comes before the dial, so a bad folder or policy ends the run without a connection.
  if (a.host && plat::getEnv("VXM_NO_HOST_TOOLS").empty())
    if (auto err = setUpHostTools(k, a, hl.get())) return finish(err);
  k.startCancelWatcher();

  if (auto err = k.dial()) return finish(err);
  // Closes whichever stream is current when chatLine returns, on early errors too. It is declared
  // after k and so runs while k still exists.
  struct closer {
    chatConn& k;
    ~closer() {
      if (auto s = k.cur.load()) s->Close();
    }
  } cl{k};

  auto resumed = chooseChat(k, a);
  if (!resumed) return finish(resumed.error());
  if (!a.project.empty()) {
    // A failed move is only reported; the run goes on with the chat where it is.
    if (auto moved = moveChatToFolder(c, ctx, k.id, a.project); !moved)
      (void)c.stderr_->write(
          fmt::format("vxm: could not put chat {} in project {}: {}\n", k.id, a.project, moved.error().text()));
    else if (!a.print) (void)c.stderr_->write(fmt::format("vxm: chat {} is in project {}\n", k.id, a.project));
  }
  eventHandler replayShow = [&c](const std::string&, const frameKeys& keys, const std::string& payload) {
    showEvent(c, keys, payload, true);
  };
  // Only the line UI asks for a replay and shows it; a headless run gives an empty handler.
  if (auto err = k.attach(!a.print, a.print ? eventHandler() : replayShow)) return finish(codedVxmd(err, k.id));

  std::string box = k.s ? k.s->box : std::string();
  if (hl) {
    hl->setSession(k.id);
    if (!jsonForm) (void)c.stderr_->write(fmt::format("vxm: session {}\n", k.id));
    hl->emit("system", "init",
             {{"schema", "vxm-headless/1"},
              {"chat_id", k.id},
              {"resumed", *resumed},
              {"box", box},
              {"server", c.server},
              {"client_version", buildID},
              {"project", a.project.empty() ? nlohmann::json(nullptr) : nlohmann::json(a.project)},
              {"steps", k.steps},
              {"max_turns", a.maxTurns},
              {"timeout_s", a.timeout},
              {"host_tools", k.tools != nullptr}});
  } else {
    (void)c.stderr_->write(
        fmt::format("vxm: {} {} on box {} (ctrl-d, /exit or ctrl-c leaves; the session keeps running)\n",
                    *resumed ? "resumed" : "new session", k.id, box));
    // Cards are shown only on a new chat and a console that wants them. If the fetch fails, the
    // greeting is left out too and nothing is reported.
    if (!*resumed && k.console.cards)
      if (auto cards = starterCards(c, ctx)) {
        // Kept in the run so that "/card 2" means the second card of the list just printed.
        r.cards = std::move(*cards);
        printCards(*c.stdout_, r.cards, true);
      }
  }
  if (!hl && k.tools) (void)c.stderr_->write("vxm: " + hostCmd(k, "status") + "\n");
  if (stats && k.s)
    (void)c.stderr_->write(
        fmt::format("vxm-stats: connect+attach {} ms, sent {} B, received {} B\n",
                    std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - t0).count(),
                    k.s->sent.load(), k.s->recv.load()));

  if (hl && !a.attach.empty()) {
    auto names = attachFiles(k, a.attach);
    if (!names) return finish(names.error());
    std::string joined;
    for (const std::string& n : *names) joined += (joined.empty() ? "" : ", ") + n;
    hl->setAttached(*names);
    // For files a.txt and b.txt the prompt ends in "(attached: a.txt, b.txt)", which is how the
    // message names them.
    a.prompt += "\n\n(attached: " + joined + ")";
  }

  int turnCount = 0;
  auto runTurn = [&](const std::string& text) {
    // Copied into the callback, so the figures printed at the end of a turn carry the number of
    // that call.
    int n = ++turnCount;
    return turn(r, text, [&, n](int64_t sent, int64_t got, base::Clock::duration took) {
      if (stats)
        (void)c.stderr_->write(fmt::format("vxm-stats: turn {} sent {} B, received {} B, {} ms\n", n, sent, got,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    });
  };

  std::function<base::Error(const std::string&)> runUserTurn = runTurn;
  // With tools on, hostLoop gets runTurn and does the sending through it; without them a message
  // goes straight to a turn.
  if (k.tools) runUserTurn = [&](const std::string& text) { return hostLoop(k, text, runTurn); };

  if (a.print) {
    base::Error err;
    if (a.inputFormat == "stream-json") err = stdinTurns(*c.stdin_, runUserTurn);
    else err = runUserTurn(a.prompt);
    k.leave();
    // Tests the caller's ctx, and only when the turn failed, so a run that finished is not turned
    // into exit code 130 by a late interrupt.
    if (err && ctx.done()) err = base::makeError<codedError>(130, "interrupted", false, err);
    mapped = true;
    int code = hl->result(err);
    if (code != 0) {
      // The run can fail by its limits without an error from the turn, so one is made here: code 4
      // is the limit of turns, and any other code reaching this line is reported as the timeout.
      if (!err) {
        err = base::newError(code == 4 ? "--max-turns reached; the turn was cancelled"
                                       : "--timeout reached; the box ended the turn at its cap");
      }
      // Wrapped only if the error's own exit code differs, so a fitting error keeps its form. The
      // JSON mark comes after this to stay outermost.
      if (code != exitCodeOf(err).first) err = base::makeError<codedError>(code, slugFor(code), code == 8, err);
      if (jsonForm) err = base::makeError<jsonSaid>(err);
    } else {
      // The code from result decides: at 0 the run is a success even if the turn returned an
      // error.
      err = {};
    }
    return finish(err);
  }

  base::Chan<int> stopKeep(1);
  std::thread keeper([&] { keepalive(r, stopKeep, kKeepAlive); });
  base::Error err = prompt(r, runUserTurn, endChat);
  // Must come before the join, as keepalive ends only when this channel closes.
  stopKeep.close();
  keeper.join();
  return finish(err);
}

}  // namespace vxm
