// The MCP line loop both tool servers share, and the pieces of each server that the tests,
// the fuzz targets and the benches reach. Private to this folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "core/commands.h"
#include "plat/fd.h"

namespace vxm {

struct client;

/// What a tool call gives: a tool result, or (code not 0) a protocol error with its message.
struct mcpAnswer {
  nlohmann::ordered_json result;
  int code = 0;
  std::string message;
};

/// One server as the loop sees it.
struct mcpProfile {
  std::string name, version;
  /// Asked at every "initialize".
  std::function<std::string()> instructions;
  /// The "tools" list, in table order.
  nlohmann::ordered_json tools;
  /// A call by tool name; the arguments are an object.
  std::function<mcpAnswer(const std::string& name, const nlohmann::json& args)> call;
};

inline constexpr size_t kMCPLineStart = 1 << 20;
inline constexpr size_t kMCPLineMax = 16 << 20;

/// The answer line to one request line (without its line feed), or nothing when the line
/// gets none.
std::string mcpHandleLine(std::string_view line, const mcpProfile& p);
/// Reads request lines from `in` and writes each answer to `out` before reading on; ends at
/// the end of the input, or with what stopped it: a read or write that failed, or a line
/// longer than 16 MiB.
base::Error mcpServe(const base::Context& ctx, base::Reader& in, base::Writer& out, const mcpProfile& p);

/// Where a server writes its answers: a descriptor of its own when standard output is the
/// process's (which then points at standard error), else the client's stream.
struct mcpChannel {
  plat::Fd kept;
  std::shared_ptr<base::Writer> out;
};
mcpChannel mcpAnswerChannel(const client& c);

/// A tool result of one text item; "isError" written when true or when `always`.
nlohmann::ordered_json mcpTextResult(const std::string& text, bool isError, bool always);

/// A schema's property.
nlohmann::ordered_json mcpProp(const char* type, const char* description = nullptr);
/// An object schema of properties (name, schema) and the required names.
nlohmann::ordered_json mcpSchema(std::vector<std::pair<std::string, nlohmann::ordered_json>> props,
                                 std::vector<std::string> required = {});
/// A tool description.
nlohmann::ordered_json mcpToolDesc(const std::string& name, const std::string& description,
                                   nlohmann::ordered_json schema);

// ---- `vxm mcp`

/// One argument as a command-line word: a number in its shortest decimal form without an
/// exponent, a text trimmed, anything else empty.
std::string vxmMCPStr(const nlohmann::json& args, const std::string& key);
/// The words a tool's arguments make, or the refusal text (`ok` false). Unknown tools: none.
struct mcpWords {
  bool known = false, ok = false;
  std::vector<std::string> words;
  std::string refusal;
};
mcpWords vxmMCPWords(const std::string& tool, const nlohmann::json& args);
/// The eleven tools, in table order.
const nlohmann::ordered_json& vxmMCPTools();
/// The server's profile over an in-process runner of command lines (text and exit code).
mcpProfile vxmMCPProfile(std::function<std::pair<std::string, int>(const std::vector<std::string>&)> run);

// ---- `vxm browser-mcp`

/// The sixteen tools, in table order.
const nlohmann::ordered_json& browserMCPTools();
/// The text of a reply `r` of tool `name`; `fallback` is shown for a reply without members.
std::string mcpFormat(const std::string& name, const nlohmann::json& r, const std::string& fallback);
/// A reply value as text (texts as they are, numbers in their shortest form).
std::string mcpVal(const nlohmann::json& v);
/// The agent label from the environment at start.
std::string browserMCPLabel();

/// The desktop pane's browser for one agent.
class browserWeb {
 public:
  virtual ~browserWeb() = default;
  /// One tool: the reply object, or the error text shown to the model.
  virtual base::Result<nlohmann::json> run(const std::string& tool, const nlohmann::json& args) = 0;
  /// Whether the pane still answers within `limit`.
  virtual bool hello(std::chrono::milliseconds limit) = 0;
  virtual void close() = 0;
};

/// The link to the Chrome bridge, as the tools use it.
class browserBridge {
 public:
  virtual ~browserBridge() = default;
  /// One "Vexmoor.agent" call with these parameters: the raw result, or the bridge's error.
  virtual base::Result<std::string> call(const std::string& params, std::chrono::milliseconds limit) = 0;
  virtual bool done() const = 0;
};

/// How the server reaches its two back ends; an absent one is never there.
struct browserBackends {
  /// A web agent over a fresh link to the pane (label, pane id), or none when the pane does not answer.
  std::function<std::shared_ptr<browserWeb>(const std::string& label, const std::string& pane)> webAgent;
  std::function<base::Result<std::shared_ptr<browserBridge>>()> bridge;
};
/// The back ends of this build.
browserBackends browserBackendsNow();

/// One `vxm browser-mcp` process: its label and pane id, read once, and the two kept links.
class browserServer {
 public:
  explicit browserServer(browserBackends b);
  /// The profile for the loop; it calls back into this server, which must outlive it.
  mcpProfile profile();

 private:
  std::shared_ptr<browserWeb> web();
  base::Result<std::shared_ptr<browserBridge>> bridge();
  base::Result<std::string> agentCall(const std::string& tool, const nlohmann::json& args,
                                      std::chrono::milliseconds limit);
  nlohmann::ordered_json shape(const std::string& name, nlohmann::json r, const std::string& fallback);
  nlohmann::ordered_json picture(std::string data, const nlohmann::json& rest);
  nlohmann::ordered_json chromeCall(const std::string& name, nlohmann::json args);
  nlohmann::ordered_json webCall(browserWeb& w, const std::string& name, const nlohmann::json& args);
  nlohmann::ordered_json attentionCall(const std::shared_ptr<browserWeb>& w, const nlohmann::json& args);

  browserBackends backends_;
  std::string label_, pane_;
  bool noAsk_ = false;
  std::shared_ptr<browserWeb> web_;
  std::shared_ptr<browserBridge> bridge_;
};

commandSet mcpCommands();
commandSet browserMCPCommands();

}  // namespace vxm
