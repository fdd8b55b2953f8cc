// The box console behind "pty1" streams: a real shell on a pseudo terminal per console name,
// kept while clients come and go, and the admin routes that switch its test behaviours.
#pragma once

#include "http.h"
#include "router.h"

namespace devservice {

/// Serves one upgraded "pty1" stream: the open line and its answer, then console bytes both
/// ways until the client detaches, another client takes the console over or the shell ends.
void serveConsole(Upgraded& up);

/// GET and POST "/_dev/box/console" (see README.md).
void addConsoleRoutes(Router& r);

/// Ends every console and switches the test behaviours off (the box's reset).
void resetConsoles();

}  // namespace devservice
