// A chat tab fed by its link: the open call and every event of the box reach the view as
// actions on the loop, in the order the box sent them.
#include "chat.h"

#include "base/text.h"

namespace vxm {

namespace {

std::string keyOf(const frameKeys& keys, const char* k) { return keyOr(keys, k); }

}  // namespace

chatView::chatView(tuiApp& app, std::string sessionID) : a(app), id(std::move(sessionID)) {}

tuiTab* chatView::tab() {
  for (auto& t : a.tabs)
    if (t.chat.get() == this) return &t;
  return nullptr;
}

std::string chatView::label() const {
  if (const tuiSession* s = a.sessionByID(id)) return a.sessionName(*s);
  return a.sessionName(tuiSession{});
}

void chatView::open(const std::shared_ptr<chatView>& self) {
  std::weak_ptr<chatView> weak = self;
  auto post = a.post;
  auto bell = a.bell;
  // Ends when the tab closes: a reader waiting for room in a full queue gives up, so closing
  // its link (which waits for the reader) never waits on the loop that is closing it.
  auto [life, stop] = base::withCancel(a.lifetime());
  stopEvents_ = stop;
  // The reader never touches the view: it hands each event to the loop, which drops it when
  // the tab has gone meanwhile.
  eventFn ev = [weak, post, bell, life](const tuiEvent& e) {
    auto act = [weak, e] {
      if (auto v = weak.lock()) v->event(e);
    };
    if (post->send(life, std::move(act))) bell->ring();
  };
  std::function<void()> reset = [weak, post, bell, life] {
    auto act = [weak] {
      auto v = weak.lock();
      if (!v) return;
      v->blocks.clear();
      v->changes++;
      v->busy = false;
      v->turnOpen = false;
      v->turnStart = 0;
      v->sel = -1;
      v->version++;
    };
    if (post->send(life, std::move(act))) bell->ring();
  };
  std::string want = id;
  tuiBackend& be = a.b;
  a.async([&be, weak, want, ev, reset](const base::Context& c) -> tuiAction {
    auto r = be.Open(c, want, ev, reset);
    return [weak, r = std::move(r)]() mutable {
      auto v = weak.lock();
      if (!v || v->closed) {
        // The tab closed while the chat was opening: its late link must not go on
        // reconnecting for a view nobody sees.
        if (r && r->second) r->second->Close();
        return;
      }
      v->applyOpen(std::move(r));
    };
  });
}

void chatView::applyOpen(base::Result<std::pair<std::string, std::shared_ptr<tuiLink>>> r) {
  opening = false;
  if (!r) {
    err = r.error().text();
    return;
  }
  link = r->second;
  id = r->first;
  if (tuiTab* t = tab()) t->id = id;
  // A turn another client left running streams on: it is this chat's running turn now.
  if (turnOpen) {
    const tuiSession* s = a.sessionByID(id);
    if (s && s->State == "busy") {
      busy = true;
      turnT0 = a.now();
    }
  }
  std::vector<std::string> held = std::move(pending);
  pending.clear();
  for (const auto& text : held) send(text);
  a.refreshSessions(false);
}

void chatView::close() {
  closed = true;
  if (stopEvents_) stopEvents_();
  if (link) link->Close();
  link.reset();
}

void chatView::send(const std::string& text) {
  if (link) {
    if (auto e = link->Turn(text)) {
      append(blockError, e.text());
      // What was sent is kept: the text goes back into an input nothing was typed in since.
      if (input.r.empty()) {
        input.setText(text);
        input.pos = input.r.size();
      }
      return;
    }
    scroll = 0;
    return;
  }
  if (opening) {
    pending.push_back(text);
    a.say("opening the session; it is sent as soon as it is open");
    return;
  }
  a.say("not connected");
  if (input.r.empty()) {
    input.setText(text);
    input.pos = input.r.size();
  }
}

void chatView::cancel() {
  if (!link) return;
  (void)link->Cancel();
  a.say("stopping the reply");
}

chatBlock& chatView::append(blockKind kind, std::string text) {
  changes++;
  chatBlock b;
  b.kind = kind;
  b.text = std::move(text);
  blocks.push_back(std::move(b));
  return blocks.back();
}

void chatView::dropDraft() {
  if (!blocks.empty() && blocks.back().draft) blocks.pop_back();
}

chatBlock* chatView::runningTool() {
  for (int64_t i = static_cast<int64_t>(blocks.size()) - 1; i >= turnStart && i >= 0; i--)
    if (blocks[i].kind == blockTool && blocks[i].running) return &blocks[i];
  return nullptr;
}

void chatView::event(const tuiEvent& e) {
  changes++;
  apply(e);
  // A draft dropped, a partial reply cut back or a reply withdrawn may take the selected block.
  if (sel >= static_cast<int64_t>(blocks.size())) sel = -1;
}

void chatView::apply(const tuiEvent& e) {
  auto t = a.now();
  const auto& k = e.keys;
  const std::string& kind = e.kind;
  if (kind == "turn-begin") {
    int64_t n = static_cast<int64_t>(blocks.size());
    turnOpen = true;
    if (keyOf(k, "resumed") == "deploy" && turnStart < n && blocks[turnStart].kind == blockUser) {
      if (keyOf(k, "continued") != "1") blocks.resize(static_cast<size_t>(turnStart + 1));
      if (!e.replay) {
        busy = true;
        ladder.clear();
      }
      return;
    }
    turnStart = n;
    append(blockUser, std::string(base::trimSpace(e.payload)));
    if (!e.replay) {
      busy = true;
      turnT0 = t;
      ladder.clear();
    }
    return;
  }
  if (kind == "text") {
    if (blocks.empty() || blocks.back().kind != blockText) append(blockText, {});
    chatBlock& b = blocks.back();
    if (b.draft) {
      b.draft = false;
      b.hold = std::move(b.text);
      b.text.clear();
      b.replaced();
    }
    b.text += e.payload;
    b.stale();
    return;
  }
  if (kind == "draft") {
    if (e.replay) return;
    if (keyOf(k, "state") == "drop") {
      dropDraft();
      ladder = "checking this answer";
      return;
    }
    if (blocks.empty() || !blocks.back().draft || blocks.back().kind != blockText) {
      append(blockText, {}).draft = true;
    }
    chatBlock& b = blocks.back();
    b.text = e.payload;
    b.replaced();
    return;
  }
  if (kind == "step") {
    stepInfo st;
    if (!parseStep(e.payload, st)) return;
    if (st.Type == "tool_use") {
      dropDraft();
      chatBlock& b = append(blockTool, {});
      b.name = st.Name;
      b.input = st.Input;
      b.running = !e.replay;
      b.t0 = t;
      b.folded = !a.cfg.ExpandTools;
    } else if (st.Type == "tool_result") {
      chatBlock* target = runningTool();
      if (!target)
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
          if (it->kind == blockTool && it->out.empty()) {
            target = &*it;
            break;
          }
      if (!target) return;
      target->out = st.Text;
      target->running = false;
      target->t1 = t;
      target->live.clear();
      target->stale();
    } else if (st.Type == "tool_progress") {
      if (chatBlock* b = runningTool()) {
        b->live = st.Text;
        b->stale();
      }
    }
    return;
  }
  if (kind == "status") {
    std::string phase = keyOf(k, "phase"), msg = keyOf(k, "msg");
    if (phase.empty() || phase == "stage") return;
    if (phase == "ladder") {
      ladder = msg;
      return;
    }
    if (!msg.empty()) a.say(msg);
    // The replay after a reconnect is in: a turn it left open is still running on the box.
    if (phase == "resumed" && turnOpen) {
      busy = true;
      turnT0 = t;
    }
    return;
  }
  if (kind == "turn-end") {
    dropDraft();
    for (size_t i = static_cast<size_t>(std::max<int64_t>(turnStart, 0)); i < blocks.size(); i++) {
      if (blocks[i].running || !blocks[i].hold.empty()) {
        blocks[i].running = false;
        if (!blocks[i].hold.empty()) {
          blocks[i].hold.clear();
          blocks[i].replaced();
        }
        blocks[i].stale();
      }
    }
    std::string model = keyOf(k, "model"), status = keyOf(k, "status");
    if (!model.empty() && status != "paused") {
      std::string note = "Answered by " + model + ".";
      if (std::string why = keyOf(k, "model_reason"); !why.empty()) note += " " + why;
      append(blockNote, note);
    }
    if (status == "paused" && keyOf(k, "reason") == "deploy" && keyOf(k, "resume") == "1") {
      if (e.replay) return;
      ladder = keyOf(k, "continue") == "1"
                   ? "Vexmoor is updating; your turn continues where it left off once it is back"
                   : "Vexmoor is updating; your turn starts again once it is back";
      return;
    }
    turnOpen = false;
    if (!e.replay) {
      busy = false;
      ladder.clear();
    }
    if (!status.empty() && status != "ok") {
      std::string msg = keyOf(k, "msg");
      std::string why = keyOf(k, "reason");
      // A turn that ended without saying why still says how.
      append(blockError, !msg.empty() ? msg : "turn ended: " + (why.empty() ? status : why));
    }
    if (!e.replay) a.refreshSessions(false);
    return;
  }
  if (kind == "superseded") {
    std::vector<chatBlock> kept;
    kept.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); i++)
      if (static_cast<int64_t>(i) <= turnStart || blocks[i].kind != blockText) kept.push_back(std::move(blocks[i]));
    blocks = std::move(kept);
    return;
  }
  if (kind == "error") {
    append(blockError, e.payload);
    busy = false;
    turnOpen = false;
    return;
  }
  if (kind == "dead") {
    busy = false;
    turnOpen = false;
    append(blockError, "this chat stopped: " + keyOf(k, "reason"));
    return;
  }
}

}  // namespace vxm
