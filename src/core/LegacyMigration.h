#pragma once

#include <QString>

class UserDefaults;

// Moves the data folder and the settings of the program's earlier name into the current places:
// the old data folder inside `dataBase` into the current one beside it, the old settings domain
// into `defaults`. Each half sets its flag in `defaults` once it has succeeded and is not tried
// again.
class LegacyMigration {
public:
    LegacyMigration(QString dataBase, UserDefaults& defaults);
    void run();

    // The process's migration of its data folder, once per process (and per data folder, which
    // a process keeps).
    static void runIfNeeded();

private:
    void migrateSupportDir();
    void migrateDefaults();

    QString dataBase_;
    UserDefaults& defaults_;
};
