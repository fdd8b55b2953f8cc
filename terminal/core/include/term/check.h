// Consistency checks over a Term, for tests, the fuzz target and vt-dump's round trip.
#pragma once

#include <string>

#include "term/term.h"

/// Empty when the screen model's invariants hold, else what is wrong (cursor and region
/// inside the screen, wide halves paired, blanks beyond each used length, history bounds).
std::string term_check(const Term* t);

/// Empty when `b` carries what a snapshot of `a` carries (history lines and wrap marks, both
/// screens, cursor with pending wrap, the active screen's saved cursor, colours, link
/// targets, tab stops, scroll region, character sets and the listed modes), else the first
/// difference.
std::string term_compare(const Term* a, const Term* b);
