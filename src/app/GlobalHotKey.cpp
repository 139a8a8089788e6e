#include "app/GlobalHotKey.h"

GlobalHotKey& GlobalHotKey::shared() {
    static GlobalHotKey* instance = new GlobalHotKey();
    return *instance;
}

// No key grab yet: the popover opens from the status item and on re-open.
void GlobalHotKey::registerHotKey() {}

void GlobalHotKey::unregisterHotKey() {}
