#pragma once

#include <QByteArray>

// A listening history as "records.json" holds it, written as text: building it as one JSON
// object takes far longer than anything a test or benchmark measures with it. Album a is
// "Album a" by "Artist a%400", heard `titlesPerAlbum` times a minute apart.
inline QByteArray historyText(int albums, int titlesPerAlbum) {
    QByteArray text;
    text.reserve(qsizetype(albums) * 1100);
    text += '{';
    for (int a = 0; a < albums; ++a) {
        if (a > 0) text += ',';
        const QByteArray n = QByteArray::number(a);
        const QByteArray artist = "Artist " + QByteArray::number(a % 400);
        text += "\"" + artist.toLower() + "|album " + n + "\":{\"artist\":\"" + artist +
                "\",\"album\":\"Album " + n + "\",\"playCount\":" + QByteArray::number(1 + a % 7) +
                ",\"totalTracks\":" + QByteArray::number(titlesPerAlbum) +
                ",\"lastPlayed\":" + QByteArray::number(1690000000 + a * 60) + ",\"trackTitles\":[";
        QByteArray heard;
        for (int t = 0; t < titlesPerAlbum; ++t) {
            const QByteArray title = "Track " + QByteArray::number(t) + " of album number " + n;
            if (t > 0) {
                text += ',';
                heard += ',';
            }
            text += "\"" + title + "\"";
            heard += "\"" + title + "\":" + QByteArray::number(1690000000 + a * 60 + t);
        }
        text += "],\"trackHeardAt\":{" + heard + "}}";
    }
    text += '}';
    return text;
}
