#include "Localization.h"

#include <QCoreApplication>

namespace quorvik {

QString localized(const char* korean)
{
    // Without an installed translator the key itself comes back: Korean is
    // the source language.
    return QCoreApplication::translate("Quorvik", korean);
}

QString localized(const char* korean, const QString& payload)
{
    QString text = localized(korean);
    text.replace(QStringLiteral("%@"), payload);
    return text;
}

QString localized(const char* korean, std::initializer_list<QString> payloads)
{
    QString text = localized(korean);
    qsizetype from = 0;
    for (const QString& payload : payloads) {
        const qsizetype at = text.indexOf(QStringLiteral("%@"), from);
        if (at < 0) break;
        text.replace(at, 2, payload);
        from = at + payload.size();
    }
    return text;
}

} // namespace quorvik
