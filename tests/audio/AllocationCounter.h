#pragma once

// Counts the allocations of the calling thread while a scope of it lives (this test program
// replaces the global operator new).
class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    long count() const;
};
