// What vxm tells the service about itself: the install id, the client hello value, client
// events, and the crash report line.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"

namespace vxm {

struct client;

/// The hello value for the "Vxm-Hello" header: the non-empty client facts, form-encoded with
/// the keys in byte order. Computed once per process and config folder (the install id is the
/// folder's).
std::string helloValue(const client& c);
/// The install id in the client's config folder, made and stored when needed; empty when none
/// can be had.
std::string installID(const client& c);
/// The first non-empty variable among `names`, cut before its first "."; empty when none is set.
std::string firstEnv(const std::vector<std::string>& names);
/// TZ, else the zone that /etc/localtime links to (the part after "zoneinfo/").
std::string zoneName();
/// (os, osv, model).
std::tuple<std::string, std::string, std::string> machineInfo();
/// The computer model from its firmware tables, empty when unknown.
std::string windowsModel();
/// The model from manufacturer, product name and family as the firmware reports them.
std::string modelFrom(const std::string& manufacturer, const std::string& product, const std::string& family);
/// Form encoding of a map (keys in byte order, empty values left out).
std::string formEncode(const std::map<std::string, std::string>& fields);

/// Sends one client event (10 s limit); true when the service answered 2xx.
bool clientEventFields(client& c, const base::Context& ctx, const std::map<std::string, std::string>& fields);
/// The line of a crash report that states the failure: the first non-empty line that is not
/// the heading of a stack listing.
std::string panicLine(const std::string& contents);

}  // namespace vxm
