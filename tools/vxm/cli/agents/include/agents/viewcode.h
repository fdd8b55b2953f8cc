// The view code and the sealed phone view: one random code per person, shared by their desktop
// computers, that opens a small sealed document of each computer's sessions and usage cards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/sessions.h"
#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// The label that names the sealed view's format; its first 22 bytes are the additional data.
inline constexpr std::string_view kViewLabel = "vexmoor-view-sealed-v1:";

/// 20 random bytes in base32 without padding (32 characters).
std::string viewCodeNew();
/// The stored code and when it was made (Unix ms); ("", 0) when none or unreadable.
std::pair<std::string, int64_t> viewCodeGet();
/// The stored code, or a new one stored with "view-at" now.
base::Result<std::string> viewCodeEnsure();
int64_t viewGen();
/// A new code, one generation up.
base::Result<std::string> viewCodeRotate();
/// 32 characters of "A" to "Z" and "2" to "7".
bool viewCodeWellFormed(std::string_view code);
/// Adopts a code from another computer when it wins: a higher generation, or within one
/// generation the earlier made, or at the same time the one that sorts first.
void viewCodeOffer(const std::string& code, int64_t at, int64_t gen);
/// Groups of four joined by "-"; a code of 4 or fewer characters as it is.
std::string viewCodeShown(std::string_view code);

/// SHA-256 over the label and the code without blanks and "-", upper case.
std::string viewKey(std::string_view code);
base::Result<std::string> viewSeal(std::string_view code, std::string_view plain);
base::Result<std::string> viewOpen(std::string_view code, std::string_view blob);
/// The phone view's JSON: at most 40 top-level sessions with their sub-session counts, and the
/// cards without the account, config folder and other names.
std::string viewPlain(const std::vector<otherSession>& rows, const nlohmann::ordered_json& cards,
                      const std::string& device);

/// "view-at", "view-gen", "view-code-sent" in the desk state folder.
std::string viewStatePath(std::string_view name);

/// Seals and posts this computer's view; a 404 counts as done.
base::Error publishViewBlob(client& c, const base::Context& ctx, const std::string& deviceID,
                            const std::string& deviceName, const std::string& code,
                            const std::vector<otherSession>& rows, const nlohmann::ordered_json& cards);
/// Every published document that the code opens and that is a JSON object, in service order.
base::Result<std::vector<std::string>> viewOpenAll(client& c, const base::Context& ctx, const std::string& code);
/// `vxm others view-open --code CODE`.
base::Error viewOpenCmd(client& c, const base::Context& ctx, const std::string& code);

}  // namespace vxm
