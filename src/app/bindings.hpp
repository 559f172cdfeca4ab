// The App's operations and events on the page's bridge.
#pragma once

#include "app/app.hpp"
#include "shell/bridge.hpp"

namespace orbivane::app {

// Adds every operation the page calls (before any transport starts).
void bindOperations(App& app, shell::Bridge& bridge);

// The App's events ("state", "session", "toast") sent to every open page.
Events pageEvents(shell::Bridge& bridge);

}  // namespace orbivane::app
