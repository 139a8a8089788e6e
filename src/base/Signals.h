#pragma once

#include <functional>

// Delivers SIGINT and SIGTERM to the main thread's event loop instead of ending the process.
namespace Signals {

// First thing in main: from here on SIGINT and SIGTERM are caught (and unblocked, should the
// parent have blocked them) and held until the program can act on them, so a quit at any moment
// of the start ends the program the ordinary way.
void holdTerminationRequests();

// Call once on the main thread, after the application object exists. A request held since
// `holdTerminationRequests` reaches `handler` as soon as the event loop runs.
void onTerminationRequest(std::function<void(int signal)> handler);

// Whether SIGINT or SIGTERM has come; any thread.
bool terminationRequested();

} // namespace Signals
