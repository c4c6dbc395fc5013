#include "Localization.h"

#include <QCoreApplication>

namespace quorvik {

QString localized(const char* korean)
{
    // Without an installed translator the key itself comes back: Korean is
    // the source language.
    return QCoreApplication::translate("Quorvik", korean);
}

} // namespace quorvik
