// The JSON-RPC line loop of the MCP servers: one request at a time, each answered before the
// next line is read.
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/ctxio.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "mcp.h"

namespace vxm {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr const char* kDefaultProtocol = "2025-06-18";

// A member that must be a text: absent and null read as empty, any other type is a fault.
bool textMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Where the JSON value that starts at `at` ends. The text is known to parse: only strings
// and nesting need care.
size_t valueEnd(std::string_view t, size_t at) {
  int depth = 0;
  for (size_t i = at; i < t.size(); i++) {
    char ch = t[i];
    if (ch == '"') {
      for (i++; i < t.size() && t[i] != '"'; i++)
        if (t[i] == '\\') i++;
      if (depth == 0) return i + 1;
    } else if (ch == '{' || ch == '[') {
      depth++;
    } else if (ch == '}' || ch == ']') {
      if (--depth <= 0) return depth < 0 ? i : i + 1;
    } else if (depth == 0 && (ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) {
      return i;
    }
  }
  return t.size();
}

// The request's id as its sender wrote it: a number read into a double and written again
// would come back in another form (1e3 as 1000.0, -0 as 0), which its sender need not match
// to the id it sent. The last member of that name counts, as it does for the parsed request.
std::string rawId(std::string_view t) {
  std::string found = "null";
  size_t i = t.find('{');
  if (i == std::string_view::npos) return found;
  auto skipSpace = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
  };
  for (i++;;) {
    skipSpace();
    if (i >= t.size() || t[i] != '"') return found;
    size_t keyEnd = valueEnd(t, i);
    std::string_view key = t.substr(i, keyEnd - i);
    bool isId = key == "\"id\"";
    if (!isId && key.find('\\') != std::string_view::npos)
      if (auto k = base::jsonParse(key); k && k->is_string()) isId = *k == "id";
    i = keyEnd;
    skipSpace();
    if (i >= t.size() || t[i] != ':') return found;
    i++;
    skipSpace();
    size_t end = valueEnd(t, i);
    if (isId) found = std::string(t.substr(i, end - i));
    i = end;
    skipSpace();
    if (i >= t.size() || t[i] != ',') return found;
    i++;
  }
}

std::string answerLine(std::string_view id, const char* kind, ojson body) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"" + kind +
         "\":" + base::jsonEncode(body, false, false) + "}";
}

std::string errorLine(std::string_view id, int code, const std::string& message) {
  ojson e;
  e["code"] = code;
  e["message"] = message;
  return answerLine(id, "error", std::move(e));
}

}  // namespace

mcpChannel mcpAnswerChannel(const client& c) {
  mcpChannel ch{plat::Fd(), c.stdout_};
  // Whatever else writes to standard output by mistake lands on standard error instead of in
  // the channel.
  if (c.stdout_->fd() == 1)
    if (auto fd = plat::keepStdoutAside()) {
      ch.kept = std::move(*fd);
      ch.out = std::make_shared<base::FdWriter>(ch.kept.get());
    }
  return ch;
}

ojson mcpTextResult(const std::string& text, bool isError, bool always) {
  ojson item;
  item["type"] = "text";
  item["text"] = text;
  ojson r;
  r["content"] = ojson::array({std::move(item)});
  if (isError || always) r["isError"] = isError;
  return r;
}

ojson mcpProp(const char* type, const char* description) {
  ojson p = ojson::object();
  if (type) p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

ojson mcpSchema(std::vector<std::pair<std::string, ojson>> props, std::vector<std::string> required) {
  ojson s;
  s["type"] = "object";
  ojson p = ojson::object();
  for (auto& [name, schema] : props) p[name] = std::move(schema);
  s["properties"] = std::move(p);
  if (!required.empty()) s["required"] = required;
  return s;
}

ojson mcpToolDesc(const std::string& name, const std::string& description, ojson schema) {
  ojson t;
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

std::string mcpHandleLine(std::string_view line, const mcpProfile& p) {
  auto parsed = base::jsonParse(line);
  // A line that is not JSON gets JSON-RPC's parse error: its sender learns why nothing came.
  // Blank lines between requests are no requests.
  if (!parsed) return base::trimSpace(line).empty() ? std::string() : errorLine("null", -32700, "parse error");
  // A batch is no request of this protocol, and its sender waits for answers all the same: it
  // learns at once that none will come.
  if (parsed->is_array()) return errorLine("null", -32600, "invalid request");
  if (!parsed->is_object()) return {};
  const json& req = *parsed;
  auto idIt = req.find("id");
  std::string method, ignored;
  bool typed = textMember(req, "jsonrpc", ignored) && textMember(req, "method", method);
  if (idIt == req.end()) return {};
  // JSON-RPC's ids are texts, numbers or null: a request under any other id is invalid, and
  // since its id cannot be echoed the refusal carries null, as for a batch.
  if (!idIt->is_string() && !idIt->is_number() && !idIt->is_null()) return errorLine("null", -32600, "invalid request");
  const std::string id = rawId(line);
  // A request with an id whose other members cannot be read still gets an answer: its
  // client would otherwise wait for that id for ever.
  if (!typed) return errorLine(id, -32600, "invalid request");
  auto paramsIt = req.find("params");
  const json* params = paramsIt == req.end() ? nullptr : &*paramsIt;

  if (method == "ping") return answerLine(id, "result", ojson::object());
  if (method == "initialize") {
    std::string version;
    if (params && params->is_object() && !textMember(*params, "protocolVersion", version)) version.clear();
    if (version.empty()) version = kDefaultProtocol;
    ojson r;
    r["protocolVersion"] = version;
    r["capabilities"] = ojson{{"tools", ojson::object()}};
    r["serverInfo"] = ojson{{"name", p.name}, {"version", p.version}};
    r["instructions"] = p.instructions ? p.instructions() : std::string();
    return answerLine(id, "result", std::move(r));
  }
  if (method == "tools/list") return answerLine(id, "result", ojson{{"tools", p.tools}});
  if (method == "tools/call") {
    // Each refusal keeps the protocol's words and says which member is wrong.
    std::string name;
    if (params && params->is_object() && !textMember(*params, "name", name))
      return errorLine(id, -32602, "bad params: \"name\" must be the tool's name as text");
    if (name.empty()) return errorLine(id, -32602, "bad params: tools/call needs \"name\", the tool to call");
    json args = json::object();
    if (auto a = params->find("arguments"); a != params->end() && !a->is_null()) {
      if (!a->is_object()) return errorLine(id, -32602, "bad params: \"arguments\" must be an object");
      args = *a;
    }
    mcpAnswer got = p.call(name, args);
    if (got.code != 0) return errorLine(id, got.code, got.message);
    return answerLine(id, "result", std::move(got.result));
  }
  return errorLine(id, -32601, "method not found: " + method);
}

base::Error mcpServe(const base::Context& ctx, base::Reader& in, base::Writer& out, const mcpProfile& p) {
  const base::Error tooLong = base::newError("a request line is longer than 16 MiB");
  std::string buf;
  buf.reserve(kMCPLineStart);
  size_t scanned = 0;  // bytes of buf already known to hold no line feed
  bool eof = false;
  char chunk[65536];
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      if (buf.size() > kMCPLineMax) return tooLong;
      if (eof) {
        if (buf.empty()) return {};
        nl = buf.size();
      } else {
        auto n = base::readWith(ctx, in, std::span<char>(chunk, sizeof chunk));
        if (!n) return n.error();
        if (*n == 0) eof = true;
        else buf.append(chunk, *n);
        continue;
      }
    }
    if (nl > kMCPLineMax) return tooLong;
    std::string_view line(buf.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string answer = mcpHandleLine(line, p);
    buf.erase(0, std::min(buf.size(), nl + 1));
    scanned = 0;
    if (!answer.empty()) {
      answer += '\n';
      if (base::Error err = out.write(answer)) return err;
    }
  }
}

}  // namespace vxm
