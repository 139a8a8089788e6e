#pragma once

#include "recommend/PoolItem.h"

#include <QHash>
#include <QString>

// Seed-list records by the keys under which re-verification and the swap look them up.
struct PoolMaps {
    QHash<QString, PoolItem> byKey;
    QHash<QString, PoolItem> byFolded;
    QHash<QString, PoolItem> bySearch;
    QHash<QString, PoolItem> bySearchFolded;
    QHash<QString, PoolItem> byAlt;
    QHash<QString, PoolItem> byAltFolded;
};
