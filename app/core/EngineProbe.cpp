/*
 * Asks the engine for the layout behind an open descriptor, decodes its JSON answer strictly, and
 * builds the facts of an image file from it. imageDiskFacts opens the file and calls
 * probeWithEngine, which hands the engine's text to decodeProbe. Two failures stay apart: an
 * answer that cannot be decoded is the Outcome's error, while an engine that reports a fault of
 * its own gives a decoded EngineProbe with `error` set, so a caller checks both.
 */
#include "EngineProbe.h"

#include "qv_engine.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quorvik {
namespace {

// A JSON number that is a whole, non-negative count (sizes fit a double's
// 53 bits on any disk there is).
std::optional<std::uint64_t> count(const QJsonValue& value)
{
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    // The limit is 2^53, above which a double skips whole numbers. The range is tested before the
    // cast because converting a double that does not fit the integer type is undefined.
    if (d < 0 || d > 9007199254740992.0 || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
}

FileSystemKind kindOfProbe(const QString& name)
{
    if (name == QLatin1String("FAT32")) return FileSystemKind::fat32;
    // FAT12 volumes are read like FAT16 ones and shown as such.
    if (name == QLatin1String("FAT16") || name == QLatin1String("FAT12")) return FileSystemKind::fat16;
    if (name == QLatin1String("exFAT")) return FileSystemKind::exfat;
    if (name == QLatin1String("NTFS")) return FileSystemKind::ntfs;
    // An unknown name is no error: the volume stays in the probe with kind none.
    return FileSystemKind::none;
}

} // namespace

Outcome<EngineProbe, QString> decodeProbe(const QByteArray& document)
{
    QJsonParseError parseError{};
    const QJsonDocument json = QJsonDocument::fromJson(document, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject()) return QStringLiteral("probe: not a JSON object");
    const QJsonObject o = json.object();
    if (!o.value(QStringLiteral("ok")).isBool()) return QStringLiteral("probe.ok: not a boolean");
    EngineProbe probe;
    probe.document = document;
    if (!o.value(QStringLiteral("ok")).toBool()) {
        if (!o.value(QStringLiteral("error")).isString()) return QStringLiteral("probe.error: not a string");
        probe.error = o.value(QStringLiteral("error")).toString();
        return probe;
    }
    const auto size = count(o.value(QStringLiteral("size")));
    if (!size) return QStringLiteral("probe.size: not a count");
    probe.size = *size;
    if (!o.value(QStringLiteral("volumes")).isArray()) return QStringLiteral("probe.volumes: not an array");
    const QJsonArray volumes = o.value(QStringLiteral("volumes")).toArray();
    for (qsizetype i = 0; i < volumes.size(); ++i) {
        const QString where = QStringLiteral("probe.volumes[%1]").arg(i);
        if (!volumes.at(i).isObject()) return where + QStringLiteral(": not an object");
        const QJsonObject v = volumes.at(i).toObject();
        const auto index = count(v.value(QStringLiteral("index")));
        const auto start = count(v.value(QStringLiteral("startLba")));
        const auto sectors = count(v.value(QStringLiteral("sectorCount")));
        // The cap on the index keeps the cast to int below in range. One bad volume refuses the
        // whole document.
        if (!index || *index > 1'000'000 || !start || !sectors) return where + QStringLiteral(": not a volume");
        if (!v.value(QStringLiteral("fileSystem")).isString()) return where + QStringLiteral(".fileSystem: not a string");
        probe.volumes.append({static_cast<int>(*index), *start, *sectors, kindOfProbe(v.value(QStringLiteral("fileSystem")).toString())});
    }
    return probe;
}

Outcome<EngineProbe, QString> probeWithEngine(int fd)
{
    char* answer = qv_probe_fd(fd);
    if (answer == nullptr) return QStringLiteral("no answer");
    const QByteArray document(answer, static_cast<qsizetype>(std::strlen(answer)));
    // `document` holds its own copy of the bytes, so the engine's string can be released before
    // decoding.
    qv_string_free(answer);
    return decodeProbe(document);
}

DiskFacts imageDiskFacts(const QString& path)
{
    const QFileInfo info(path);
    DiskFacts disk;
    disk.kernelName = info.absoluteFilePath();
    disk.displayName = info.fileName();
    disk.size = info.size();
    disk.isInternal = false;
    disk.connection = Connection::diskImage;
    disk.medium = MediumKind::unknown;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // The facts set so far come from the file system alone, so this return and the one after the
    // probe still give an entry with the file's size and no volumes.
    if (fd < 0) return disk;
    const auto probe = probeWithEngine(fd);
    ::close(fd);
    if (!probe.has_value() || probe->error) return disk;
    disk.size = static_cast<qint64>(probe->size);
    for (const ProbedVolume& probed : probe->volumes) {
        VolumeFacts volume;
        volume.kernelName = disk.kernelName;
        volume.kind = probed.kind;
        disk.volumes << volume;
    }
    return disk;
}

} // namespace quorvik
