#include "DiskLister.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>

namespace quorvik::DiskLister {
namespace {

const QString sysClassBlock = QStringLiteral("/sys/class/block/");

bool isPlainKernelName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
    return plain.match(name).hasMatch();
}

} // namespace

std::optional<QString> wholeDiskNameByRule(const QString& name)
{
    if (!isPlainKernelName(name))
        return std::nullopt;
    // Disks whose own name ends in a digit number their partitions "pN".
    static const QRegularExpression digitDiskPartition(QStringLiteral("^(.*[0-9])p[0-9]+$"));
    static const QRegularExpression digitDisk(
        QStringLiteral("^(mmcblk[0-9]+|nvme[0-9]+n[0-9]+|loop[0-9]+|md[0-9]+|nbd[0-9]+|zram[0-9]+"
                       "|ram[0-9]+|dm-[0-9]+|sr[0-9]+|fd[0-9]+)$"));
    static const QRegularExpression letterDiskPartition(QStringLiteral("^(.*[^0-9])[0-9]+$"));
    if (const auto m = digitDiskPartition.match(name); m.hasMatch())
        return m.captured(1);
    if (digitDisk.match(name).hasMatch())
        return name;
    if (const auto m = letterDiskPartition.match(name); m.hasMatch())
        return m.captured(1);
    return name;
}

std::optional<QString> wholeDiskName(const QString& name)
{
    if (!isPlainKernelName(name))
        return std::nullopt;
    const QFileInfo entry(sysClassBlock + name);
    if (entry.exists()) {
        if (!QFileInfo::exists(entry.filePath() + QStringLiteral("/partition")))
            return name;
        // A partition's sysfs directory sits inside its disk's.
        const QString parent = QFileInfo(entry.canonicalFilePath()).dir().dirName();
        if (isPlainKernelName(parent))
            return parent;
    }
    return wholeDiskNameByRule(name);
}

bool isWholeDiskName(const QString& name)
{
    const auto whole = wholeDiskName(name);
    return whole && *whole == name;
}

QList<std::uint64_t> deviceNumber(const QString& name)
{
    QList<std::uint64_t> numbers;
    const QByteArray text = name.toLatin1();
    const char* p = text.constData();
    const char* const end = p + text.size();
    while (p != end) {
        if (*p < '0' || *p > '9') {
            ++p;
            continue;
        }
        const char* runEnd = p;
        while (runEnd != end && *runEnd >= '0' && *runEnd <= '9')
            ++runEnd;
        std::uint64_t value = 0;
        // A run too long for 64 bits is dropped, like any unreadable run.
        if (std::from_chars(p, runEnd, value).ec == std::errc{})
            numbers.append(value);
        p = runEnd;
    }
    return numbers;
}

bool deviceNumberLess(const QString& a, const QString& b)
{
    const auto x = deviceNumber(a);
    const auto y = deviceNumber(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

} // namespace quorvik::DiskLister
