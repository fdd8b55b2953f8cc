// A tab's frames as one page: frames of the page's own process are reached through their own
// execution contexts, frames of another site through the target the browser gives each of them.
// The element holding a child frame and every closed shadow root are found through the
// browser's own view of the document and handed to the frame's world, which page scripts lack.
#include "webframes.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json.h"
#include "webpane.h"
#include "webscript.h"

namespace vxm {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kGroup = "vxm-frames";
constexpr size_t kMaxFrames = 256;  // a page of more frames is read as far as this
constexpr int kMaxDepth = 16;

const json& at(const json& r, const char* key) { return webMember(r, key); }
std::string str(const json& r, const char* key) { return at(r, key).is_string() ? at(r, key).get<std::string>() : ""; }

std::string prefixOf(int key) { return key == 0 ? std::string() : "f" + std::to_string(key); }

// The frame a ref names: "f3e12" lives in frame 3, "e12" in the page itself; -1 for no ref.
int keyOfRef(const std::string& ref) {
  if (ref.size() < 3 || ref[0] != 'f') return 0;
  int key = 0;
  size_t i = 1;
  for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9' && key < 1000000; i++) key = key * 10 + (ref[i] - '0');
  return i > 1 && i < ref.size() && ref[i] == 'e' ? key : 0;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// The characters from `off`, at most `n` of them (code points), and whether more follow.
std::pair<std::string, bool> slice(const std::string& s, size_t off, size_t n) {
  size_t i = 0, cp = 0;
  auto step = [&] {
    i++;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
  };
  while (i < s.size() && cp < off) step(), cp++;
  size_t from = i;
  cp = 0;
  while (i < s.size() && cp < n) step(), cp++;
  return {s.substr(from, i - from), i < s.size()};
}

}  // namespace

// Every frame of the tab: each target's own frames, the frame a target is named for found in
// that target (the page's process lists it too, without its document).
base::Result<std::vector<webFrames::frame>> webFrames::tree(int64_t tab) {
  std::vector<target> ts = targets_(tab);
  if (ts.empty()) return std::unexpected(base::newError("the page went away"));
  std::vector<frame> all;
  std::map<std::string, size_t> byId;
  for (size_t n = 0; n < ts.size(); n++) {
    auto t = call_("Page.getFrameTree", json::object(), ts[n].session, 10s);
    if (!t) {
      if (n == 0) return std::unexpected(t.error());
      continue;  // a frame that went away meanwhile
    }
    std::vector<const json*> todo = {&at(*t, "frameTree")};
    while (!todo.empty() && all.size() < kMaxFrames) {
      const json* node = todo.back();
      todo.pop_back();
      const json& f = at(*node, "frame");
      std::string id = str(f, "id");
      if (id.empty()) continue;
      frame fr{id, str(f, "parentId"), ts[n].session, 0};
      if (auto it = byId.find(id); it != byId.end()) {
        if (id == ts[n].id) all[it->second].session = ts[n].session;
      } else {
        byId[id] = all.size();
        all.push_back(fr);
      }
      if (const json& kids = at(*node, "childFrames"); kids.is_array())
        for (auto k = kids.rbegin(); k != kids.rend(); ++k) todo.push_back(&*k);
    }
  }
  std::lock_guard lk(mu_);
  std::set<std::string> here;
  for (frame& f : all) {
    here.insert(f.id);
    auto [it, fresh] = frames_.try_emplace(f.id);
    // The page itself keeps refs without a frame's name.
    if (fresh) it->second = {f.id == ts[0].id ? 0 : ++next_, tab, 0};
    f.key = it->second.key;
  }
  // Frames of this tab that left it name nothing any more.
  std::erase_if(frames_, [&](const auto& kv) { return kv.second.tab == tab && !here.count(kv.first); });
  return all;
}

void webFrames::forget(int64_t tab) {
  std::lock_guard lk(mu_);
  std::erase_if(frames_, [&](const auto& kv) { return kv.second.tab == tab; });
}

size_t webFrames::records() {
  std::lock_guard lk(mu_);
  return frames_.size();
}

// A script body run in the agent's world of one frame, the world made when it is missing or was
// lost to a navigation; its value.
base::Result<json> webFrames::evalIn(const frame& f, const std::string& body) {
  std::string expr = std::string(kWebAgentScript) + ";(function(){try{__vxmAgent.named(" +
                     base::jsonEncode(json(prefixOf(f.key)), false, false) + ");const v=(function(){\n" + body +
                     "\n})();return JSON.stringify(v===undefined?null:v);}catch(e){return '';}})()";
  for (int attempt = 0; attempt < 2; attempt++) {
    int64_t world = 0;
    {
      std::lock_guard lk(mu_);
      if (auto it = frames_.find(f.id); it != frames_.end()) world = it->second.world;
    }
    if (world == 0) {
      auto w = call_("Page.createIsolatedWorld", {{"frameId", f.id}, {"worldName", kWebAgentWorld}}, f.session, 10s);
      if (!w) return std::unexpected(w.error());
      world = static_cast<int64_t>(wnum(at(*w, "executionContextId"), 0));
      std::lock_guard lk(mu_);
      if (auto it = frames_.find(f.id); it != frames_.end()) it->second.world = world;
    }
    auto r = call_("Runtime.evaluate", {{"expression", expr}, {"contextId", world}, {"returnByValue", true}}, f.session,
                   30s);
    if (!r) {
      std::lock_guard lk(mu_);
      if (auto it = frames_.find(f.id); it != frames_.end()) it->second.world = 0;
      continue;
    }
    auto v = base::jsonParse(str(at(*r, "result"), "value"));
    if (!v) return std::unexpected(base::newError("the page gave no answer"));
    return *v;
  }
  return std::unexpected(base::newError("the page went away"));
}

// Tells each frame's world which of its elements holds which child frame, and with `roots` every
// closed shadow root of its document. What cannot be reached stays unmarked: its part of the page
// is left out, as a frame that went away is.
void webFrames::mark(const std::vector<frame>& all, const std::vector<const frame*>& which, bool roots) {
  auto worldOf = [&](const frame& f) -> int64_t {
    if (!evalIn(f, "return true;")) return 0;
    std::lock_guard lk(mu_);
    auto it = frames_.find(f.id);
    return it == frames_.end() ? 0 : it->second.world;
  };
  auto tell = [&](const frame& in, int64_t world, const json& backend, const std::string& fn, const json& args) {
    auto o =
        call_("DOM.resolveNode", {{"backendNodeId", backend}, {"executionContextId", world}, {"objectGroup", kGroup}},
              in.session, 10s);
    std::string obj = o ? str(at(*o, "object"), "objectId") : std::string();
    if (obj.empty()) return;
    (void)call_("Runtime.callFunctionOn",
                {{"objectId", obj}, {"functionDeclaration", fn}, {"arguments", args}, {"objectGroup", kGroup}},
                in.session, 10s);
  };
  std::set<std::string> used;
  for (const frame* f : which) {
    int64_t world = worldOf(*f);
    if (world == 0) continue;
    used.insert(f->session);
    for (const frame& child : all) {
      if (child.parent != f->id) continue;
      auto owner = call_("DOM.getFrameOwner", {{"frameId", child.id}}, f->session, 10s);
      if (!owner || !at(*owner, "backendNodeId").is_number()) continue;
      tell(*f, world, at(*owner, "backendNodeId"), "function(k){ return __vxmAgent.markFrame(this, k); }",
           json::array({json{{"value", prefixOf(child.key)}}}));
    }
    if (!roots) continue;
    auto doc = call_("Runtime.evaluate", {{"expression", "document"}, {"contextId", world}, {"objectGroup", kGroup}},
                     f->session, 10s);
    std::string obj = doc ? str(at(*doc, "result"), "objectId") : std::string();
    if (obj.empty()) continue;
    auto d = call_("DOM.describeNode", {{"objectId", obj}, {"depth", -1}, {"pierce", true}}, f->session, 30s);
    if (!d) continue;
    // The closed roots of this document; a child frame's document is that frame's own.
    std::vector<json> closed;
    std::vector<const json*> todo = {&at(*d, "node")};
    while (!todo.empty()) {
      const json* n = todo.back();
      todo.pop_back();
      if (str(*n, "shadowRootType") == "closed") closed.push_back(at(*n, "backendNodeId"));
      for (const char* k : {"children", "shadowRoots"})
        if (const json& list = at(*n, k); list.is_array())
          for (const json& c : list) todo.push_back(&c);
    }
    for (const json& backend : closed)
      if (backend.is_number())
        tell(*f, world, backend, "function(){ return __vxmAgent.markRoot(this); }", json::array());
  }
  for (const std::string& s : used) (void)call_("Runtime.releaseObjectGroup", {{"objectGroup", kGroup}}, s, 5s);
}

std::optional<base::Result<std::string>> webFrames::run(int64_t tab, const std::string& js) {
  const std::string head = "return __vxmAgent.";
  if (!js.starts_with(head) || !js.ends_with(");")) return std::nullopt;
  size_t open = js.find('(', head.size());
  if (open == std::string::npos) return std::nullopt;
  std::string name = js.substr(head.size(), open - head.size());
  static const std::set<std::string> wholeCalls = {"read", "find", "text"},
                                     refCalls = {"point", "focus", "describe", "setValue", "highlight", "formOf"};
  bool isWhole = wholeCalls.count(name) > 0, isAt = name == "at", isRef = refCalls.count(name) > 0;
  if (!isWhole && !isAt && !isRef) return std::nullopt;
  std::string inner = js.substr(open + 1, js.size() - open - 3);
  if (name == "point" && inner.ends_with(", 'scroll')")) inner = inner.substr(0, inner.size() - 10) + ",\"scroll\"";
  auto args = base::jsonParse("[" + inner + "]");
  if (!args || !args->is_array()) return std::nullopt;
  auto all = tree(tab);
  if (!all) return std::unexpected(all.error());
  if (isWhole) return whole(*all, name, *args);
  if (isAt)
    return atPoint(*all, wnum(args->size() > 0 ? (*args)[0] : json(), 0),
                   wnum(args->size() > 1 ? (*args)[1] : json(), 0));
  std::string ref = !args->empty() && (*args)[0].is_string() ? (*args)[0].get<std::string>() : std::string();
  return byRef(*all, name, ref, js);
}

// read, find and text over every frame: each frame's part where its element stands in its parent.
base::Result<std::string> webFrames::whole(const std::vector<frame>& all, const std::string& name, const json& args) {
  std::vector<const frame*> everyone;
  for (const frame& f : all) everyone.push_back(&f);
  mark(all, everyone, true);
  const json opts = !args.empty() && args[0].is_object() ? args[0] : json::object();
  const frame& top = all[0];
  const frame* start = &top;
  json first = opts;
  if (name == "read") {
    int key = keyOfRef(str(opts, "ref"));
    auto f = std::find_if(all.begin(), all.end(), [&](const frame& x) { return x.key == key; });
    if (f == all.end()) return base::jsonEncode(json{{"stale_ref", str(opts, "ref")}}, false, false);
    start = &*f;
  }
  std::string call = name == "read" ? "lines" : name == "find" ? "found" : "texts";
  // A frame's items with its children's put in their places, depth first.
  json items = json::array();
  std::function<base::Error(const frame&, const json&, int)> add = [&](const frame& f, const json& o,
                                                                       int depth) -> base::Error {
    std::string arg = name == "find" ? base::jsonEncode(args.empty() ? json("") : args[0], false, false)
                                     : base::jsonEncode(o, false, false);
    auto v = evalIn(f, "return __vxmAgent." + call + "(" + arg + ");");
    if (!v) return &f == start ? v.error() : base::Error();
    if (v->is_object() && at(*v, "stale_ref").is_string()) {
      items = *v;
      return base::newError("");
    }
    if (!v->is_array()) return &f == start ? base::newError("the page gave no answer") : base::Error();
    json rest = o;
    rest.erase("ref");
    for (json& it : *v) {
      if (it.is_string()) {
        items.push_back(std::move(it));
        continue;
      }
      std::string k = str(it, "frame");
      auto child = std::find_if(all.begin(), all.end(),
                                [&](const frame& x) { return x.parent == f.id && prefixOf(x.key) == k; });
      if (child == all.end() || depth >= kMaxDepth) continue;
      if (name == "text") items.push_back("\n");
      if (auto e = add(*child, rest, depth + 1)) return e;
      if (name == "text") items.push_back("\n");
    }
    return {};
  };
  if (auto e = add(*start, first, 0)) {
    if (items.is_object()) return base::jsonEncode(items, false, false);
    return std::unexpected(e);
  }
  if (name == "find") {
    json matches = json::array();
    for (const json& s : items)
      if (matches.size() < 20) matches.push_back(s);
    return base::jsonEncode(json{{"matches", matches}}, false, false);
  }
  if (name == "text") {
    std::string joined;
    for (const json& s : items) {
      joined += s.get<std::string>();
      // Where parts meet, a blank line at most.
      size_t lf = 0;
      while (lf < joined.size() && joined[joined.size() - 1 - lf] == '\n') lf++;
      if (lf > 2) joined.resize(joined.size() - (lf - 2));
    }
    joined.erase(0,
                 joined.find_first_not_of('\n') == std::string::npos ? joined.size() : joined.find_first_not_of('\n'));
    while (!joined.empty() && joined.back() == '\n') joined.pop_back();
    double off = std::max(0.0, std::floor(wnum(at(opts, "offset"), 0)));
    double max = std::floor(wnum(at(opts, "max_chars"), 8000));
    if (!(max >= 1)) max = std::isnan(max) || max == 0 ? 8000 : 1;
    if (!std::isfinite(off)) off = 0;
    auto [t, more] = slice(joined, static_cast<size_t>(std::min(off, 1e12)), static_cast<size_t>(std::min(max, 1e12)));
    return base::jsonEncode(json{{"text", t}, {"more", more}, {"offset", static_cast<int64_t>(off)}}, false, false);
  }
  double max = wnum(at(opts, "max_chars"), 0);
  size_t limit = max > 0 ? static_cast<size_t>(std::min(max, 1e12)) : 40000, size = 0;
  std::string out;
  bool cut = false;
  for (const json& s : items) {
    const std::string& line = s.get_ref<const std::string&>();
    size_t n = codePoints(line);
    if (size + n + 1 > limit) {
      cut = true;
      break;
    }
    if (!out.empty()) out += '\n';
    out += line;
    size += n + 1;
  }
  auto scroll = evalIn(top, "return __vxmAgent.scrolled();");
  return base::jsonEncode(json{{"tree", out}, {"truncated", cut}, {"scroll", scroll ? *scroll : json("0%")}}, false,
                          false);
}

// The element at a point of the tab's view, looked for in the frame that shows that point.
base::Result<std::string> webFrames::atPoint(const std::vector<frame>& all, double x, double y) {
  std::vector<const frame*> everyone;
  for (const frame& f : all) everyone.push_back(&f);
  mark(all, everyone, true);
  const frame* f = &all[0];
  double dx = 0, dy = 0;
  json answer;
  for (int depth = 0; depth <= kMaxDepth; depth++) {
    auto v = evalIn(*f, "return __vxmAgent.at(" + gnum(x - dx) + "," + gnum(y - dy) + ");");
    if (!v || !v->is_object()) {
      if (depth > 0) break;
      if (!v) return std::unexpected(v.error());
      return base::jsonEncode(*v, false, false);
    }
    std::string k = str(*v, "frame_at");
    v->erase("frame_at");
    answer = std::move(*v);
    if (json& r = answer["rect"]; r.is_object()) {
      r["x"] = wnum(at(r, "x"), 0) + dx;
      r["y"] = wnum(at(r, "y"), 0) + dy;
    }
    if (k.empty()) break;
    auto child =
        std::find_if(all.begin(), all.end(), [&](const frame& c) { return c.parent == f->id && prefixOf(c.key) == k; });
    if (child == all.end()) break;
    auto box = evalIn(*f, "return __vxmAgent.frameBox(" + base::jsonEncode(json(k), false, false) + ", false);");
    if (!box || !box->is_object()) break;
    dx += wnum(at(*box, "x"), 0);
    dy += wnum(at(*box, "y"), 0);
    f = &*child;
  }
  return base::jsonEncode(answer, false, false);
}

// A call on one element, in the frame its ref names; its points and box in the tab's view.
base::Result<std::string> webFrames::byRef(const std::vector<frame>& all, const std::string& name,
                                           const std::string& ref, const std::string& js) {
  int key = keyOfRef(ref);
  auto f = std::find_if(all.begin(), all.end(), [&](const frame& x) { return x.key == key; });
  if (f == all.end()) return base::jsonEncode(json{{"stale_ref", ref}}, false, false);
  // The frames from the page down to this one.
  std::vector<const frame*> chain = {&*f};
  while (chain.size() <= kMaxDepth && !chain.back()->parent.empty()) {
    auto p = std::find_if(all.begin(), all.end(), [&](const frame& x) { return x.id == chain.back()->parent; });
    if (p == all.end()) break;
    chain.push_back(&*p);
  }
  std::reverse(chain.begin(), chain.end());
  if (chain.size() > 1) {
    std::vector<const frame*> parents(chain.begin(), chain.end() - 1);
    mark(all, parents, false);
  }
  // Where the element is brought into view, its frames are too, the outer ones first.
  bool bring = name == "point" || name == "highlight";
  double dx = 0, dy = 0;
  for (size_t i = 0; i + 1 < chain.size() && bring; i++)
    (void)evalIn(*chain[i], "return __vxmAgent.frameBox(" +
                                base::jsonEncode(json(prefixOf(chain[i + 1]->key)), false, false) + ", true);");
  auto v = evalIn(*f, js);
  if (!v) return std::unexpected(v.error());
  // Up from the element's frame: each frame's place in its parent's view, the parent's view moved
  // where the element would not show in it.
  double lx = 0, ly = 0;
  if (at(*v, "x").is_number()) {
    lx = wnum(at(*v, "x"), 0);
    ly = wnum(at(*v, "y"), 0);
  } else if (const json& r = at(*v, "rect"); r.is_object()) {
    lx = wnum(at(r, "x"), 0) + wnum(at(r, "w"), 0) / 2;
    ly = wnum(at(r, "y"), 0) + wnum(at(r, "h"), 0) / 2;
  }
  for (size_t i = chain.size() - 1; i-- > 0;) {
    std::string k = base::jsonEncode(json(prefixOf(chain[i + 1]->key)), false, false);
    auto box = evalIn(*chain[i], "return __vxmAgent.frameBox(" + k + (bring ? ", true, " : ", false, ") + gnum(lx) +
                                     "," + gnum(ly) + ");");
    if (!box || !box->is_object()) return base::jsonEncode(json{{"stale_ref", ref}}, false, false);
    dx += wnum(at(*box, "x"), 0);
    dy += wnum(at(*box, "y"), 0);
    lx += wnum(at(*box, "x"), 0);
    ly += wnum(at(*box, "y"), 0);
  }
  if (v->is_object() && (dx != 0 || dy != 0)) {
    if (at(*v, "x").is_number()) (*v)["x"] = wnum(at(*v, "x"), 0) + dx;
    if (at(*v, "y").is_number()) (*v)["y"] = wnum(at(*v, "y"), 0) + dy;
    if (json& r = (*v)["rect"]; r.is_object()) {
      r["x"] = wnum(at(r, "x"), 0) + dx;
      r["y"] = wnum(at(r, "y"), 0) + dy;
    } else if (r.is_null()) {
      v->erase("rect");
    }
  }
  return base::jsonEncode(*v, false, false);
}

}  // namespace vxm
