#pragma once

// POST /report: what became of a report of a wrong introduction.
enum class ReportOutcome { counted, alreadyCounted, notCounted, failed };
