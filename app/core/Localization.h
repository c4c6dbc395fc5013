// Every user-visible text goes through one lookup, keyed by the Korean text
// itself; a text with payloads carries %1, %2..., filled after the lookup
// with QString::arg (one call with every payload, so that a payload holding
// "%2" is never taken for a mark).
#pragma once

#include <QString>

namespace quorvik {

QString localized(const char* korean);

} // namespace quorvik
