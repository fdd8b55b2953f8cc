// The desk host's life: the role choice of `vxm desk-host`, building and ending a host, its
// state folder, the account binding, the questions through the app and the provider states.
#include <algorithm>
#include <tuple>

#include "agents/accounts.h"
#include "core/account.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/loginstore.h"
#include "deskhost/deskhost.h"
#include "deskhost/desksess.h"
#include "diag.h"
#include "deskhost/host.h"
#include "deskhost/links.h"
#include "plat/tabio.h"
#include "sessions/facts.h"
#include "keeper.h"
#include "deskhost/noask.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {

namespace {

// Messages that are not handled on the reader run on these few threads; a message waits in
// the queue while they are all busy.
constexpr int kPoolThreads = 8;
constexpr size_t kPoolQueue = 1024;

}  // namespace

deskHost::deskHost(client& cl, std::shared_ptr<base::Writer> w)
    : c(cl), out(std::move(w)), ctx(base::Context::background()) {
  auto [cx, cancelFn] = base::withCancel(base::Context::background());
  ctx = cx;
  cancel = cancelFn;
  stateDir = deskStateDir(cl);
  sign = newSignState();
  rawReplay = !plat::getEnv("VEXMOOR_DESK_RAW_REPLAY").empty();
  home = plat::homeDir();
  pool = std::make_unique<base::Chan<std::pair<std::string, nlohmann::json>>>(kPoolQueue);
  bg = std::make_unique<deskBgState>();
  updWait = std::make_unique<deskUpdWaiter>();
}

deskHost::~deskHost() {
  pool->close();
  cancel();
  tasks.stop();
  ptyHostEnd();
}

void deskHost::start() {
  tabsHeld = ptyHostStart();
  kidsStart(false);
  loadTabs();
  for (int i = 0; i < kPoolThreads; i++)
    tasks.go([this](const base::Context&) {
      while (auto job = pool->recv(base::Context::background())) handle(job->first, job->second);
    });
  tasks.go([this](const base::Context&) { tick(); });
  tasks.go([this](const base::Context& until) { acctWatchLoop(until); });
  tasks.go([this](const base::Context& until) { signLoop(until); });
  tasks.go([this](const base::Context& until) { syncLoop(until); });
  xdPush = [this](const ojson& n) { xdPushNotice(n); };
  tasks.go([this](const base::Context&) { xdServe(); });
  if (const auto& f = deskLinksNow().panes) {
    panes = f(*this);
    if (panes) tasks.go([p = panes](const base::Context&) { p->run(); });
  }
  tasks.go([this](const base::Context&) { openServe(); });
  if (deskLinksNow().gitRefresh) tasks.go([this](const base::Context& until) { deskLinksNow().gitRefresh(c, until); });
  resumeBegin(true);
}

void deskHost::shutdown() {
  closing.store(true);
  saveTabs();
  // The tab's lock comes before mu, so the processes are closed from a copy of the table.
  for (auto& t : tabList()) {
    std::shared_ptr<ptyProc> p;
    {
      std::lock_guard tl(t->mu);
      p = t->p;
    }
    if (p) p->Close();
  }
}

std::string deskHost::accountNow() {
  std::lock_guard lk(mu);
  return account;
}

void deskHost::setAcct(const std::string& name) {
  std::string dir = deskAccountDir(name, c.server, c.settings);
  // The account's own logins, not the host's; none for the host's own folder.
  std::unique_ptr<client> next = forAccountDir(c, dir);
  std::string before;
  {
    std::lock_guard lk(mu);
    before = configDirOf(acctCli ? acctCli->settings : c.settings);
  }
  // Logins minted from the old account must not outlive the change of folder.
  if (configDirOf(next ? next->settings : c.settings) != before) kidsForget();
  std::lock_guard lk(mu);
  acctCli = std::move(next);
}

std::optional<int> deskHost::askApp(ojson q, std::optional<std::chrono::seconds> limit, int rid) {
  const bool confirm = q["t"] == "native.confirm";
  auto ch = std::make_shared<base::Chan<int>>(1);
  {
    std::lock_guard lk(mu);
    if (rid == 0) rid = ++nextRid;
    asking[rid] = {confirm, ch};
  }
  q["rid"] = rid;
  send(std::move(q));
  base::Context until = ctx;
  base::CancelFunc stop = [] {};
  if (limit) std::tie(until, stop) = base::withTimeout(ctx, *limit);
  auto answer = ch->recv(until);
  stop();
  // The answer took the question off the list; a question left unanswered is taken off here.
  std::lock_guard lk(mu);
  if (!answer) asking.erase(rid);
  return answer;
}

bool deskHost::choose(const std::string& title, const std::string& text, const std::string& yes,
                      const std::string& no) {
  ojson m;
  m["t"] = "native.confirm";
  m["rid"] = 0;
  m["title"] = title;
  m["text"] = text;
  if (!yes.empty() && !no.empty()) {
    m["yes"] = yes;
    m["no"] = no;
  }
  return askApp(std::move(m), kAskLimit).value_or(0) == 1;
}

int deskHost::chooseOf(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
                       std::optional<std::chrono::seconds> limit, int rid) {
  ojson m;
  m["t"] = "native.choose";
  m["rid"] = 0;
  m["title"] = title;
  m["text"] = text;
  m["buttons"] = buttons;
  auto answer = askApp(std::move(m), limit, rid);
  return answer && *answer >= 0 && *answer < static_cast<int>(buttons.size()) ? *answer : -1;
}

ojson deskHost::providerStates(bool probe) {
  // One task per provider: a status command may take its whole limit, and the five run side
  // by side. Each decoration may mark a first seen sign-in, which the accounts lock orders.
  const auto& rows = providers();
  std::vector<providerState> found(rows.size());
  {
    std::vector<std::jthread> each;
    for (size_t i = 0; i < rows.size(); i++)
      each.emplace_back([&found, &rows, i, probe] { found[i] = accountsDecorate(detectProvider(rows[i], probe)); });
  }
  ojson list = ojson::array();
  for (const auto& s : found) list.push_back(providerJSON(s));
  return list;
}

ojson deskHost::accountsView() { return vxm::accountsView(); }

base::Error deskHostCmd(client& c, const base::Context& cmdCtx) {
  // What whoever started us left open (a socket to anywhere) must not reach the tabs' programs
  // and the chats' commands: shim, keeper and host alike pass on only what they mean to.
  plat::closeInheritedOnExec();
  if (plat::getEnv("VXM_DESK_KEEPER") == "1") return deskKeeperMain(c, cmdCtx);
  // Output comes in lines of up to a few hundred KiB: a pipe to the app that holds a whole
  // line takes it in one write rather than a hand-over per 64 KiB.
  (void)plat::setPipeSize(1, 1 << 20);
  if (plat::getEnv("VEXMOOR_DESK_NO_KEEP").empty()) return deskShim(c, cmdCtx);
  auto host = std::make_unique<deskHost>(c, c.stdout_);
  host->start();
  host->readLoop(*c.stdin_, cmdCtx);
  host->shutdown();
  host->cancel();
  host.reset();
  return {};
}

namespace {

// The `vxm desk` words print their own error lines: they already begin with the command's name.
commandResult deskWord(client& c, const base::Error& err) {
  if (!err) return {0, {}};
  if (base::as<exitError>(err)) return {0, err};
  (void)c.stderr_->write(err.text() + "\n");
  return {0, base::makeError<exitError>(1)};
}

const char* const kDeskUsage =
    "vxm desk status [--json]                         the session keeper and every vxm desk-host on this computer\n"
    "vxm desk update now|check|status [--json] [--wait SECONDS]\n"
    "                                                 ask Vexmoor Desktop to update, or what its last update did\n"
    "vxm desk helper status|restart [--json] [--wait SECONDS]\n"
    "                                                 the app's helper: its build, or restart it\n"
    "vxm desk sidebar [--json] [--wait S]             where each session is drawn in the app's sidebar, and why\n"
    "vxm desk log [--tail N] [--file keeper|hotswap|remote|all]\n"
    "                                                 the desktop side's own logs, tokens masked\n"
    "vxm desk session ls|new|send|pin|name|promote|account ...\n"
    "                                                 the app's agent tabs for scripts and agents (vxm desk session "
    "help)\n"
    "vxm desk parent PROVIDER:CHILD_ID PROVIDER:PARENT_ID|- [how]\n"
    "                                                 show one session under another in the app's list\n"
    "vxm desk never-ask on|off|status|commands on|off|projects on|off [--coordinator PROVIDER:SID] [--account EMAIL] "
    "[--json]\n"
    "                                                 Agents never ask: agent tabs skip their permission prompts\n"
    "vxm desk resume repair [--apply] [--tab TITLE|SID]...\n"
    "                                                 Claude tabs on an older or forked copy of their conversation\n";

// The desk words the general help names that this build does not carry yet.
const std::vector<std::string> kDeskUnbuilt = {};

const char* const kDeskUsageError =
    "usage: vxm desk status [--json] | vxm desk helper status|restart [--json] | vxm desk sidebar [--json] | vxm desk "
    "log [--tail N] | vxm desk reload [--app PATH] [--pid PID] [--json] | vxm desk parent CHILD PARENT|- [how] | vxm "
    "desk session new|send|promote|ls | vxm desk never-ask on|off|status | vxm desk resume "
    "status|add|adopt|stop|start|done|prompt|wake | vxm desk update now|check|status";

commandResult deskCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  std::string w = args.empty() ? std::string() : args[0];
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (w == "status") return deskWord(c, deskStatusCmd(c, rest));
  if (w == "update") return deskWord(c, deskUpdateCmd(c, ctx, rest));
  if (w == "helper") return deskWord(c, deskHelperCmd(c, ctx, rest));
  if (w == "log") return deskWord(c, deskLogCmd(c, rest));
  if (w == "sidebar") return deskWord(c, deskSidebarCmd(c, rest));
  if (w == "parent") {
    base::Error err = deskParentCmd(c, rest);
    return deskWord(c, err ? base::newError("vxm desk parent: " + err.text()) : err);
  }
  if (w == "never-ask") return deskWord(c, deskNeverAskCmd(c, rest));
  if (w == "resume") return deskWord(c, deskResumeCmd(c, rest));
  if (w == "session") return deskWord(c, deskSessionCmd(c, ctx, rest));
  if (w == "reload") {
    const auto& f = deskLinksNow().deskReload;
    base::Error err = f ? f(c, rest) : notAvailable("desk reload");
    return deskWord(c, err ? base::newError("vxm: " + err.text()) : err);
  }
  if (w == "-h" || w == "--help" || w == "help") {
    (void)c.stdout_->write(kDeskUsage);
    return {0, {}};
  }
  if (std::ranges::find(kDeskUnbuilt, w) != kDeskUnbuilt.end())
    return deskWord(c, base::newError("vxm: " + notAvailable("desk " + w).text()));
  return deskWord(c, base::newError(std::string("vxm: ") + kDeskUsageError));
}

}  // namespace

commandSet deskhostCommands() {
  return {.rows = {{{"desk-host"},
                    [](client& c, const base::Context& ctx, const std::vector<std::string>&) {
                      return commandResult{0, deskHostCmd(c, ctx)};
                    }},
                   {.words = {"desk"}, .run = deskCmd, .unbuiltWords = kDeskUnbuilt}},
          .usage = {{"desk", kDeskUsage}}};
}

}  // namespace vxm
