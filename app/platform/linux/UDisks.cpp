/*
 * Builds the D-Bus object path of a block device from its kernel name.
 */
#include "UDisks.h"

namespace quorvik::UDisks {

QString blockObjectPath(const QString& kernelName)
{
    QString path = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
    for (const char c : kernelName.toUtf8()) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        // The unsigned cast keeps a byte such as 0xc3 at two digits, _c3, where char is signed.
        if (safe)
            path += QLatin1Char(c);
        else
            path += QStringLiteral("_%1").arg(uint(static_cast<unsigned char>(c)), 2, 16, QLatin1Char('0'));
    }
    return path;
}

} // namespace quorvik::UDisks
