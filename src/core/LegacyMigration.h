#pragma once

// Moves the data folder and the settings of the program's earlier name into the current places,
// once per process until each half has succeeded.
namespace LegacyMigration {

void runIfNeeded();
// Lets the next runIfNeeded() run again, as in a new process.
void resetForTests();

} // namespace LegacyMigration
