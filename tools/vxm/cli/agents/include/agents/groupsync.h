// The account list that follows the person's desktop computers: what one computer sends the
// others (its entries, saved keys included, and its view code) and how it merges what they sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/sessions.h"
#include "agents/usage.h"
#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

struct syncEntry {
  std::string Provider;
  bool HasLogin = false;
  bool HasKey = false;
  std::string KeyTail;
  std::string Key;  ///< the key itself; the document travels only sealed
  int64_t Updated = 0;
  ~syncEntry();
  syncEntry() = default;
  syncEntry(const syncEntry&) = default;
  syncEntry& operator=(const syncEntry&) = default;
};

struct syncDoc {
  int64_t V = 1;
  std::map<std::string, syncEntry> Entries;
  std::string ViewCode;
  int64_t ViewAt = 0, ViewGen = 0;
  ~syncDoc();
  syncDoc() = default;
  syncDoc(const syncDoc&) = default;
  syncDoc& operator=(const syncDoc&) = default;
};

/// The document's bytes: the same facts always give the same bytes.
std::string syncDocEncode(const syncDoc& d);
/// A document of mail data; an error for anything that is not a JSON object of that shape.
base::Result<syncDoc> syncDocParse(std::string_view text);
/// This computer's list: its entries with their keys (an entry whose key does not read is left
/// out) and its view code.
syncDoc syncDocBuild();
/// Merges another computer's list: the entry with the newer "updated" wins, a sign-in seen on
/// either side stays seen; then its view code is offered. An "updated" more than 60 s ahead of
/// `nowMs` counts as `nowMs` + 60 s. The changes, and the first key that did not store (the
/// other entries still merged) or a list too new to read (nothing merged).
std::pair<int, base::Error> syncMerge(const syncDoc& d, int64_t nowMs);
/// "sync-sent" in the desk state folder.
std::string syncSentPath();

/// What `vxm accounts sync` and the desk host call; installed by the program shell, since the
/// device view lives in a folder above this one. Unset: not available in this build.
struct accountsSyncLinks {
  /// `vxm accounts sync`.
  std::function<base::Error(client&, const base::Context&)> syncCmd;
};
void installAccountsSyncLinks(accountsSyncLinks links);
const accountsSyncLinks& accountsSyncLinksNow();

}  // namespace vxm
