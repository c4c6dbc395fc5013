// Every user-visible text goes through one lookup, keyed by the Korean text
// itself; a text with a payload carries "%@", filled after the lookup.
#pragma once

#include <QString>

#include <initializer_list>

namespace quorvik {

QString localized(const char* korean);
QString localized(const char* korean, const QString& payload);
// Several payloads fill the "%@" marks in order.
QString localized(const char* korean, std::initializer_list<QString> payloads);

} // namespace quorvik
