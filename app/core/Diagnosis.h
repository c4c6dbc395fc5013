// How likely recovery is on a disk, and why, judged from its facts alone
// before anything is read.
#pragma once

#include "DiskFacts.h"

#include <QJsonObject>
#include <QStringList>

#include <optional>

namespace quorvik {

enum class VerdictLevel { good, partial, unlikely };

QString jsonName(VerdictLevel level);

struct Verdict {
    VerdictLevel level = VerdictLevel::partial;
    QString headline;
    QStringList reasons;
    QStringList alternatives;
    bool canScan = false;

    bool operator==(const Verdict&) const = default;
    QJsonObject toJson() const;
    // Accepts only an object with all five keys of the right types.
    static std::optional<Verdict> fromJson(const QJsonObject& object);
};

Verdict diagnose(const DiskFacts& disk);

} // namespace quorvik
