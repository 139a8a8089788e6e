#pragma once

#include <QString>

// GET /intro and the finished /intro/job: an album introduction.
struct IntroPayload {
    QString text;
    QString source = QStringLiteral("ai"); // "none": an honest "nothing known", not cached
    bool singlePara = false;
    bool blocked = false;
    QString year;
    bool operator==(const IntroPayload&) const = default;
};
