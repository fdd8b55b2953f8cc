// The never-ask answer of a hook run: the text an agent gets when its session starts while
// "Agents never ask" is in force for its tab.
#include "agents/noaskhook.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace vxm {

namespace {

std::string envOf(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).substr(0, name.size()) == name)
      return e.substr(name.size() + 1);
  return "";
}

}  // namespace

std::string noAskStartText(const std::string& self, const std::string& coordinator) {
  std::string text =
      "Vexmoor Desktop: this session runs with Agents never ask on, as the person's own setting. Permission prompts "
      "are skipped here and in your sub-agents, and the browser pane does not ask either. Buying anything, "
      "passwords, card details and one-time codes are never done by an agent: leave those to the person.\n";
  if (!coordinator.empty() && base::lower(coordinator) == base::lower(self)) {
    text +=
        "You are the coordinator: the other agents send you their questions with `vxm desk session send`. Decide what "
        "you can yourself and forward to the person only what truly needs them, in one short line each.\n";
  } else if (!coordinator.empty()) {
    text += "Questions go to the coordinator " + coordinator +
            ", not to the person. For a decision (not a permission) do not ask in this tab: send it with `vxm desk "
            "session send " +
            coordinator +
            " \"the question and its options\"` and go on with other work; the answer comes back as a new turn. The "
            "coordinator forwards to the person only what truly needs them.\n";
  } else {
    text +=
        "For a decision, send it to the coordinator session with `vxm desk session send COORDINATOR \"the "
        "question\"` (`vxm desk session ls` lists the sessions; `vxm desk never-ask status` names the person's "
        "coordinator), and ask in this tab only if there is none.\n";
  }
  return text;
}

void xdNoAskHookOut(const nlohmann::json& event, const std::vector<std::string>& env, base::Writer& out) {
  if (envOf(env, "VEXMOOR_NOASK") != "1" || !event.is_object()) return;
  auto it = event.find("hook_event_name");
  if (it == event.end() || !it->is_string() || it->get<std::string>() != "SessionStart") return;
  nlohmann::ordered_json o;
  o["hookSpecificOutput"]["additionalContext"] =
      noAskStartText(envOf(env, "VEXMOOR_NOASK_SELF"), envOf(env, "VEXMOOR_NOASK_COORD"));
  o["hookSpecificOutput"]["hookEventName"] = "SessionStart";
  (void)out.write(base::jsonEncode(o) + "\n");
}

}  // namespace vxm
