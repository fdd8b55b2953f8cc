// The JSON the app reads from outside (page messages, `vxm` answers, state files) and writes
// (host messages, files), through base/json. Outside text is read once into a value and its
// members are read by name with their types checked: a member is a top-level member of the
// object it is asked of, never one nested deeper or inside a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

/// Reads outside JSON. Whatever the text, the answer is a value and nothing throws: a text that
/// is no JSON reads as null. Invalid UTF-8 and lone surrogate or NUL escapes read as U+FFFD, a
/// repeated key keeps its first value, and arrays and objects nested deeper than
/// kDeskJsonDepth read as absent, so none of them changes what the rest of a message says.
nlohmann::json desk_json_read(std::string_view text);
inline constexpr int kDeskJsonDepth = 32;

/// Overwrites every string in `v` (a value that held secrets) before it is freed.
void jwipe(nlohmann::json& v);
void jwipe(nlohmann::ordered_json& v);

/// A string member cut to `size` - 1 bytes without splitting a character; empty when absent
/// or not a string.
std::string jstr(const nlohmann::json& o, std::string_view name, size_t size = SIZE_MAX);
/// A number member (truncated to an integer, kept within the type's range), else `def`.
long long jnum(const nlohmann::json& o, std::string_view name, long long def);
int jint(const nlohmann::json& o, std::string_view name, int def);
double jreal(const nlohmann::json& o, std::string_view name, double def);
/// True only for the literal true.
bool jtrue(const nlohmann::json& o, std::string_view name);
/// A member of any type (null when absent, or when `o` is no object).
const nlohmann::json& jget(const nlohmann::json& o, std::string_view name);
bool jhas(const nlohmann::json& o, std::string_view name);

/// A JSON string literal as the app writes it (quotes included; "<", ">" and "&" as they are).
/// With `cut`, the escaped text stops at the first whole character past `cut` bytes.
std::string jquote(std::string_view s, size_t cut = SIZE_MAX);
/// The same for a C string; null writes "".
std::string jquote(const char* s);
std::string jquote(const char* s, size_t cut);
/// A value as the app writes it: compact, records in the order their fields were set.
std::string jwrite(const nlohmann::ordered_json& v);

/// A JSON text written member by member with base's quoting: the bytes `jwrite` gives for the
/// same record, without building one, for what is sent often (the strip state). A member's
/// name is used only inside an object. Numbers with a fraction are written with a fixed count
/// of decimals, the form the pages have always been sent ("0.400000", not "0.4").
class jout {
 public:
  jout& obj(std::string_view name = {});
  jout& arr(std::string_view name = {});
  jout& end();
  jout& str(std::string_view name, std::string_view v);
  jout& num(std::string_view name, long long v);
  jout& flag(std::string_view name, bool v);
  jout& fixed(std::string_view name, double v, int decimals);
  std::string take() { return std::move(out_); }

 private:
  void name(std::string_view n);
  std::string out_;
  std::string closers_;
  bool fresh_ = true;  // nothing written yet at this level
};
/// The longest start of `s` whose JSON string form (without its quotes) stops at the first
/// whole character past `cut` bytes: what `jquote(s, cut)` writes, as a value for a record.
std::string jcut(std::string_view s, size_t cut);

// ---- the two kinds of outside message

/// A page message as the bridge reads it: its kind ("t", at most 31 bytes; empty when the
/// message has none and is dropped), its "id" (0 without one) and the whole message, whose
/// other members the kind's own handler reads.
struct page_msg {
  std::string t;
  long long id = 0;
  nlohmann::json body;
};
page_msg desk_page_read(std::string_view text);

/// What a `vxm` answer (`whoami --json`, `desk-login webticket`) says to the app.
struct vxm_answer {
  std::string email;       ///< at most 199 bytes
  std::string web_ticket;  ///< at most 4095 bytes
  std::string error;       ///< at most 63 bytes
};
vxm_answer desk_vxm_answer(std::string_view text);
