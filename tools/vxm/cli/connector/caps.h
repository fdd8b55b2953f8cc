// What this computer can do, as the "caps" service tells other devices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"

namespace vxm {

struct rcPhone {
  std::string name, os, id, transport, state, tool;
};

struct rcCaps {
  std::string OS, Arch, Host, Home;
  std::vector<std::string> GPU, Tools;
  std::vector<rcPhone> Phones;
  int64_t Probed = 0;
  nlohmann::ordered_json json() const;
};

/// The probe, or the one made less than 60 s ago.
rcCaps deviceCaps(const base::Context& ctx);
/// The program's standard output trimmed; empty when it cannot start, fails or runs too long.
std::string runQuiet(const base::Context& ctx, base::Clock::duration limit, const std::string& program,
                     const std::vector<std::string>& args);
/// The phones in what "adb devices -l" printed: the rows after the first in state "device".
std::vector<rcPhone> phonesFromAdb(std::string_view listing);
std::vector<rcPhone> adbPhones(const base::Context& ctx);

}  // namespace vxm
