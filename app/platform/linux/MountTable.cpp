/*
 * Turns mountinfo text into MountEntry values, splitting lines into fields, decoding the escapes
 * and skipping lines that do not fit.
 */
#include "MountTable.h"

#include <QFile>

#include <sys/sysmacros.h>

namespace quorvik::MountTable {
namespace {

// Fields escape space, tab, newline and backslash as three octal digits.
QString unescaped(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash, so a\040b becomes "a b"; a
        // backslash nearer the end is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = false;
            const int value = digits.toInt(&ok, 8);
            if (ok && digits.size() == 3 && value < 256) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    // Decoded only once the bytes are joined, since one UTF-8 character may be spread over several
    // escapes.
    return QString::fromUtf8(out);
}

} // namespace

QList<MountEntry> parse(const QByteArray& mountinfo)
{
    // 36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue
    // id parent maj:min root mount-point options [optional...] - type source super-options
    QList<MountEntry> entries;
    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf("-");
        // Six fixed fields come first, so the separator is at index 6 or later; in the example it
        // is at 7, after master:1. The empty piece after the last newline also ends here.
        if (fields.size() < 6 || separator < 6 || separator + 2 >= fields.size())
            continue;
        const QList<QByteArray> numbers = fields[2].split(':');
        bool majorOk = false;
        bool minorOk = false;
        const unsigned major = numbers.value(0).toUInt(&majorOk);
        const unsigned minor = numbers.value(1).toUInt(&minorOk);
        if (numbers.size() != 2 || !majorOk || !minorOk)
            continue;
        entries.append(MountEntry{makedev(major, minor), unescaped(fields[3]), unescaped(fields[4]),
                                  unescaped(fields[separator + 1]), unescaped(fields[separator + 2])});
    }
    return entries;
}

QList<MountEntry> read()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    // To the caller a table that cannot be opened looks like one without mounts.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parse(file.readAll());
}

} // namespace quorvik::MountTable
