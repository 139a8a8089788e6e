#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <ostream>

// Failures show Qt's texts and bytes as text, and a list one item a line.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << '"' << bytes.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << "[\n";
    for (const QString& item : list)
        *os << "  " << item.toStdString() << '\n';
    *os << ']';
}
