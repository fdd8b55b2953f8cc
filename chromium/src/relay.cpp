#include "chromium/relay.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace chromium {

namespace {

// Commands and events nest a few levels; a page's own values (script results) may go deeper,
// which is not the relay's business but must not cost a deep recursion either.
constexpr int kDepth = 64;

// The session id of an event as chromium writes it: its last member, `,"sessionId":"..."}`.
// A string can hold no raw quote, so a text ending so names the root's session; anything else
// is read the slow way.
bool tail_session(std::string_view t, std::string& sid) {
  if (t.size() < 16 || t.back() != '}' || t[t.size() - 2] != '"') return false;
  size_t open = t.rfind('"', t.size() - 3);
  if (open == std::string_view::npos) return false;
  constexpr std::string_view key = "\"sessionId\":";
  if (open < key.size() + 1 || t.substr(open - key.size(), key.size()) != key) return false;
  char before = t[open - key.size() - 1];
  if (before != ',' && before != '{') return false;
  std::string_view v = t.substr(open + 1, t.size() - 3 - open);
  if (v.find('\\') != std::string_view::npos) return false;
  sid.assign(v);
  return true;
}

}  // namespace

void Relay::addClient(int client) {
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
}

void Relay::dropClient(int client) {
  std::erase(clients_, client);
  std::erase_if(sessions_, [client](const auto& s) { return s.second == client; });
  std::erase_if(asked_, [client](const auto& a) { return a.second.client == client; });
}

bool Relay::fromClient(int client, std::string_view text, std::vector<Out>& out) {
  auto v = base::jsonReadOutside(text, kDepth, base::JsonDeep::refused);
  if (!v || !v->is_object()) return false;
  auto id = v->find("id");
  if (id == v->end() || !id->is_number()) return false;
  std::string cid = id->dump();
  std::string method;
  if (auto m = v->find("method"); m != v->end() && m->is_string()) method = m->get<std::string>();
  auto answer = [&](std::string_view body) {
    std::string r = "{\"id\":";
    r += cid;
    r += body;
    out.push_back({client, std::move(r)});
  };
  // The browser is everyone's: one client's close would take it from the others.
  if (method == "Browser.close" && clients_.size() > 1) {
    answer(",\"result\":{}}");
    return true;
  }
  if (method == "Browser.close") close_sent_ = true;
  int64_t own = ++next_;
  asked_[own] = {client, cid, method == "Target.attachToTarget"};
  (*v)["id"] = own;
  out.push_back({kBrowser, base::jsonEncode(*v, false, false)});
  return true;
}

std::string Relay::ownCommand(std::string_view method) {
  nlohmann::json c = {{"id", ++next_}, {"method", std::string(method)}, {"params", nlohmann::json::object()}};
  return base::jsonEncode(c, false, false);
}

void Relay::fromBrowser(std::string_view text, std::vector<Out>& out) {
  // A reply: chromium writes its id first.
  constexpr std::string_view lead = "{\"id\":";
  if (text.substr(0, lead.size()) == lead) {
    size_t i = lead.size(), j = i;
    int64_t own = 0;
    while (j < text.size() && j - i < 18 && text[j] >= '0' && text[j] <= '9') own = own * 10 + (text[j++] - '0');
    if (j > i && j < text.size() && (text[j] == ',' || text[j] == '}')) {
      auto a = asked_.find(own);
      if (a == asked_.end()) return;
      Asked asked = a->second;
      asked_.erase(a);
      if (asked.attach) {
        auto v = base::jsonReadOutside(text, kDepth);
        if (v && v->is_object()) {
          auto r = v->find("result");
          if (r != v->end() && r->is_object()) {
            auto s = r->find("sessionId");
            if (s != r->end() && s->is_string()) sessions_[s->get<std::string>()] = asked.client;
          }
        }
      }
      std::string back = "{\"id\":";
      back += asked.id;
      back.append(text.substr(j));
      out.push_back({asked.client, std::move(back)});
      return;
    }
  }
  std::string sid;
  if (!tail_session(text, sid)) {
    auto v = base::jsonReadOutside(text, kDepth);
    if (!v || !v->is_object()) return;
    if (v->contains("id")) return;  // a reply in a form of its own: nobody asked for it this way
    auto s = v->find("sessionId");
    if (s != v->end() && s->is_string()) sid = s->get<std::string>();
  }
  if (sid.empty()) {
    for (int c : clients_) out.push_back({c, std::string(text)});
    return;
  }
  auto s = sessions_.find(sid);
  if (s != sessions_.end()) out.push_back({s->second, std::string(text)});
}

}  // namespace chromium
