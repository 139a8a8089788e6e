#pragma once

#include <functional>

// Delivers SIGINT and SIGTERM to the main thread's event loop instead of ending the process.
namespace Signals {

// Call once on the main thread, after the application object exists.
void onTerminationRequest(std::function<void(int signal)> handler);

} // namespace Signals
