#include "recommend/TasteService.h"

TasteService& TasteService::shared() {
    static TasteService* instance = new TasteService();
    return *instance;
}

// No text is generated yet.
QString TasteService::currentText() {
    return QString();
}

void TasteService::evaluateOnPopoverOpen() {}

void TasteService::evaluateOnNewRecord() {}
