// The engine's first look at a disk or an image: its size and the volumes
// its layout holds, read before any scan and decoded as strictly as a
// listing. The one place besides ScanSession where the host calls the engine.
#pragma once

#include "DiskFacts.h"
#include "Outcome.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvik {

struct ProbedVolume {
    int index = 0;
    std::uint64_t startLba = 0;
    std::uint64_t sectorCount = 0;
    FileSystemKind kind = FileSystemKind::none;

    bool operator==(const ProbedVolume&) const = default;
};

struct EngineProbe {
    QByteArray document;            // the engine's answer as it came
    std::optional<QString> error;   // the engine could not read the layout
    std::uint64_t size = 0;
    QList<ProbedVolume> volumes;
};

// Reads the layout of the disk or image open on fd (read only; fd stays the
// caller's). Blocks while the disk answers: never on the window's thread.
// Fails only when the engine's answer cannot be read.
Outcome<EngineProbe, QString> probeWithEngine(int fd);

// The answer's document taken apart; exposed for its tests.
Outcome<EngineProbe, QString> decodeProbe(const QByteArray& document);

// An image file as the disk list shows it: named by its file, its volumes
// as the engine reads them (none when it cannot be read).
DiskFacts imageDiskFacts(const QString& path);

} // namespace quorvik
