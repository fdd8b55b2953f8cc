// What a save sends is judged file by file: what stays on this computer is left out and named,
// one line a file, and a folder that holds this product's own places is never sent at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hosttools/judge.h"

namespace vxm {

/// Runs `judge(i)` for each i below `n` on up to four threads, one for each `per` of them (one
/// thread for a handful), returning once all are done.
void judgeOnThreads(size_t n, const std::function<void(size_t)>& judge, size_t per = 32);
/// The files of `rels` (relative to `root`) that stay home by the one judgement, in their order,
/// judged on several threads; without `judged`, by a judgement of its own.
std::vector<keptFile> keptHomeOf(judgement& judged, const std::string& root, const std::vector<std::string>& rels);
std::vector<keptFile> keptHomeOf(const std::string& root, const std::vector<std::string>& rels);
/// "Left out, not sent: PATH (WHY)".
std::string leftOutLine(const keptFile& k);
/// Refuses a folder that holds, or lies in, one of this product's own places (the config folder,
/// the sealing key's folder, the device keys, the desk's data...): sending it would send the
/// sign-ins and the key that opens them. Empty when it holds none.
base::Error ownPlacesIn(const std::string& folder);
/// The pieces of a NUL-separated list (`git ... -z`), empty ones dropped.
std::vector<std::string> nulSplit(std::string_view s);

}  // namespace vxm
