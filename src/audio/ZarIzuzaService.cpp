#include "audio/ZarIzuzaService.h"

#include <QJsonArray>

ZarIzuzaService& ZarIzuzaService::shared() {
    static ZarIzuzaService* instance = new ZarIzuzaService();
    return *instance;
}

// No equaliser chain yet: nothing to start, stop or follow, and the settings page sees it off.
void ZarIzuzaService::bootstrap() {}

void ZarIzuzaService::shutdown() {}

void ZarIzuzaService::notePlaybackState(bool) {}

void ZarIzuzaService::setEnabled(bool) {}

bool ZarIzuzaService::applyTemplate(const QString& id) {
    return id == QLatin1String("flat");
}

void ZarIzuzaService::refresh(StateCompletion completion) {
    if (!completion) return;
    const QJsonObject flat{
        {QStringLiteral("id"), QStringLiteral("flat")},
        {QStringLiteral("name"), QStringLiteral("平直（不调音）")},
        {QStringLiteral("intro"), QString()},
        {QStringLiteral("kind"), QStringLiteral("flat")},
        {QStringLiteral("L"), QJsonArray()},
        {QStringLiteral("R"), QJsonArray()},
    };
    completion(QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("enabled"), false},
        {QStringLiteral("appliedId"), QStringLiteral("flat")},
        {QStringLiteral("fromCache"), false},
        {QStringLiteral("error"), QString()},
        {QStringLiteral("correction"), QString()},
        {QStringLiteral("templates"), QJsonArray{flat}},
    });
}

void ZarIzuzaService::openCorrectionFile() {}

std::optional<QString> ZarIzuzaService::lastEngineError() {
    return std::nullopt;
}
