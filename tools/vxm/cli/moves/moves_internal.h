// What the services of this folder share among themselves.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "connector/broker.h"
#include "connector/connector.h"

namespace vxm {

/// A string member of the request's meta; empty when absent or of another type.
std::string metaText(const rcRequest& req, const char* key);
/// A number member of the request's meta as a whole number; 0 when absent or of another type.
int64_t metaInt(const rcRequest& req, const char* key);
/// The checks every agent service makes first: the switch, a model's permission, a share.
base::Error xdAdmit(rcDaemon& d, const groupDevice& dev, const rcRequest& req);
/// A session id safe to look a transcript up by.
bool xdTailSidOK(const std::string& provider, const std::string& sid);

/// Stops the agent program of a broker session (typed quit, then its end, then the kill).
bool xdStopBroker(rcPtySession& s);

void serveAgents(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);
void serveLogin(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req);

}  // namespace vxm
