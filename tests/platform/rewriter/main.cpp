// Rewrites one JSON store file without end, printing each generation once it is on the disk, so
// that a test can kill it at any moment of a write.
#include "base/JsonFile.h"

#include <QString>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const JsonFile file(QString::fromLocal8Bit(argv[1]));
    const qsizetype size = QByteArray(argv[2]).toLongLong();
    for (int generation = 0;; ++generation) {
        const QString fill(size, QChar(u'a' + generation % 26));
        if (!file.save(QJsonObject{{"generation", generation}, {"fill", fill}})) return 1;
        std::printf("%d\n", generation);
        std::fflush(stdout);
    }
}
