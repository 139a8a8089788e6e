#include "settings/SaverService.h"

SaverService& SaverService::shared() {
    static SaverService* instance = new SaverService();
    return *instance;
}

// Nothing to register yet.
void SaverService::installIfNeeded() {}
