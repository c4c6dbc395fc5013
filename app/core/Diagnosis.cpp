/*
 * Judges a disk by a fixed chain of tests in which the first match decides: internal, then a
 * supported file system, then encryption, then a recognized but unsupported file system, then
 * everything else. The order carries meaning, because one disk can satisfy several tests at once.
 * The resulting verdict holds localized text ready for display, and it can be written to JSON and
 * read back with strict checks. No state is kept between calls.
 */
#include "Diagnosis.h"

#include "Localization.h"

#include <QJsonArray>

#include <algorithm>

namespace quorvik {
namespace {

// These kinds promise names and folders in the verdict; a kind missing here can at best lead to
// recovery by content.
bool isSupported(FileSystemKind kind)
{
    return kind == FileSystemKind::exfat || kind == FileSystemKind::fat32 || kind == FileSystemKind::fat16
           || kind == FileSystemKind::ntfs;
}

// Labels once each, in code-point order, so upper-case Latin comes before
// lower-case and Latin before Hangul. All labels lie in the basic plane,
// where UTF-16 order is code-point order.
QString labelList(const QList<FileSystemKind>& kinds)
{
    // For example ntfs, exfat, ntfs gives "NTFS, exFAT": the repeat is dropped and 'N' sorts
    // before 'e'. Duplicates are compared by label text, not by kind.
    QStringList labels;
    for (FileSystemKind kind : kinds) {
        const QString text = label(kind);
        if (!labels.contains(text))
            labels.append(text);
    }
    std::sort(labels.begin(), labels.end(),
              [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    return labels.join(QStringLiteral(", "));
}

QStringList internalAlternatives()
{
    return {
        localized("백업이 있다면 거기서 되돌리세요."),
        localized("클라우드 드라이브나 사진 앱의 '최근 삭제된 항목'을 확인하세요 (보통 30일 보관)."),
        localized("휴지통을 아직 비우지 않았다면 휴지통에서 꺼내면 됩니다."),
    };
}

// Internal disks are judged by their medium alone and are never scanned.
Verdict diagnoseInternal(const DiskFacts& disk)
{
    // Only a medium reported as rotational gets this answer. An unknown one falls through to the
    // solid-state answer below, the opposite of how diagnose() treats external disks.
    if (disk.medium == MediumKind::rotational)
        return {VerdictLevel::partial,
                localized("이 버전은 내장 디스크를 스캔하지 않습니다"),
                {localized("내장 하드 디스크에는 지운 내용이 남아 있을 수 있습니다. 다만 이 버전은 외장 디스크와 디스크 이미지만 스캔합니다.")},
                internalAlternatives(),
                false};
    return {VerdictLevel::unlikely,
            localized("되찾기 어렵습니다"),
            {localized("내장 SSD는 파일을 지우면 그 공간을 곧바로 비웁니다(TRIM). 지워진 내용이 디스크에 남지 않습니다."),
             localized("내장 저장 장치는 기기 고유의 열쇠로 암호화되어 있어, 남은 조각이 있어도 읽을 수 없습니다."),
             localized("이것은 모든 복구 프로그램에 똑같이 적용되는 한계입니다.")},
            internalAlternatives(),
            false};
}

} // namespace

QString jsonName(VerdictLevel level)
{
    // There is no default case, so the compiler can warn when a new level is left out; the return
    // after the switch serves `unlikely`.
    switch (level) {
    case VerdictLevel::good: return QStringLiteral("good");
    case VerdictLevel::partial: return QStringLiteral("partial");
    case VerdictLevel::unlikely: break;
    }
    return QStringLiteral("unlikely");
}

Verdict diagnose(const DiskFacts& disk)
{
    // This comes first, so volumes and encryption have no influence on an internal disk.
    if (disk.isInternal)
        return diagnoseInternal(disk);

    QList<FileSystemKind> supported;
    QList<FileSystemKind> known;
    bool anyEncrypted = false;
    // Kinds `other` and `none` enter neither list, so a disk holding nothing else counts as
    // unreadable further down unless a volume is encrypted.
    for (const VolumeFacts& volume : disk.volumes) {
        if (isSupported(volume.kind))
            supported.append(volume.kind);
        else if (volume.kind != FileSystemKind::other && volume.kind != FileSystemKind::none)
            known.append(volume.kind);
        anyEncrypted = anyEncrypted || volume.isEncrypted;
    }

    const QString partialHeadline = localized("일부만 되찾을 수 있습니다");
    // One supported volume decides for the whole disk. With an exFAT and an encrypted APFS volume
    // the verdict still allows a scan, and the text names exFAT alone.
    if (!supported.isEmpty()) {
        const QString namesAndFolders = localized("%1 형식이라 지워진 파일의 이름과 폴더까지 찾을 수 있습니다.")
                                            .arg(labelList(supported));
        // An unknown medium counts like a rotational one; SD cards keep their
        // contents after deletion even when they report solid state.
        if (disk.medium != MediumKind::solidState || disk.connection == Connection::sdCard)
            return {VerdictLevel::good,
                    localized("되찾을 가능성이 높습니다"),
                    {namesAndFolders, localized("지운 뒤 새 파일을 저장하지 않았다면 내용이 그대로 남아 있습니다.")},
                    {},
                    true};
        // What remains here is solid state on any connection but an SD card. It can still be
        // scanned; only the expectation is lower.
        return {VerdictLevel::partial,
                partialHeadline,
                {namesAndFolders,
                 localized("다만 외장 SSD는 지운 공간을 스스로 비우는 기능(TRIM)이 동작했다면 내용이 이미 사라졌을 수 "
                    "있습니다.")},
                {},
                true};
    }
    // Has to stay ahead of the test on `known`: an encrypted APFS volume is in that list too and
    // would otherwise be offered for scanning.
    if (anyEncrypted)
        return {VerdictLevel::unlikely,
                localized("암호화된 디스크라 되찾기 어렵습니다"),
                {localized("볼륨이 암호화되어 있어 암호를 풀지 않고는 내용을 읽을 수 없습니다.")},
                {localized("먼저 파일 관리자에서 암호를 입력해 잠금을 해제한 뒤, 백업이 있는지 확인하세요.")},
                false};
    // In practice this means APFS or HFS+, the recognized kinds that isSupported() turns down.
    if (!known.isEmpty())
        return {VerdictLevel::partial,
                partialHeadline,
                {localized("%1 형식은 아직 이름과 폴더 복구를 지원하지 않습니다.").arg(labelList(known)),
                 localized("사진·영상·문서처럼 내용으로 알아볼 수 있는 파일은 찾을 수 있습니다.")},
                {},
                true};
    // Reached with no volumes at all, or with only unencrypted ones of kind `other` or `none`.
    return {VerdictLevel::partial,
            partialHeadline,
            {localized("디스크의 형식을 읽을 수 없습니다. 포맷되었거나 손상된 것으로 보입니다."),
             localized("사진·영상·문서처럼 내용으로 알아볼 수 있는 파일은 찾을 수 있지만, 이름과 폴더는 되살리지 못합니다.")},
            {},
            true};
}

QJsonObject Verdict::toJson() const
{
    // All five keys are written even when a list is empty, because fromJson() refuses an object
    // that lacks one.
    return QJsonObject{
        {QStringLiteral("level"), jsonName(level)},
        {QStringLiteral("headline"), headline},
        {QStringLiteral("reasons"), QJsonArray::fromStringList(reasons)},
        {QStringLiteral("alternatives"), QJsonArray::fromStringList(alternatives)},
        {QStringLiteral("canScan"), canScan},
    };
}

std::optional<Verdict> Verdict::fromJson(const QJsonObject& object)
{
    // A missing key yields an undefined value, which fails the type checks below just like a value
    // of the wrong type.
    const QJsonValue level = object.value(QStringLiteral("level"));
    const QJsonValue headline = object.value(QStringLiteral("headline"));
    const QJsonValue reasons = object.value(QStringLiteral("reasons"));
    const QJsonValue alternatives = object.value(QStringLiteral("alternatives"));
    const QJsonValue canScan = object.value(QStringLiteral("canScan"));
    if (!level.isString() || !headline.isString() || !reasons.isArray() || !alternatives.isArray()
        || !canScan.isBool())
        return std::nullopt;

    Verdict verdict;
    const QString levelText = level.toString();
    // Comparing against jsonName() keeps reader and writer on the same words. The match is exact,
    // so "Good" or an unknown level is refused rather than replaced by the default.
    if (levelText == jsonName(VerdictLevel::good))
        verdict.level = VerdictLevel::good;
    else if (levelText == jsonName(VerdictLevel::partial))
        verdict.level = VerdictLevel::partial;
    else if (levelText == jsonName(VerdictLevel::unlikely))
        verdict.level = VerdictLevel::unlikely;
    else
        return std::nullopt;
    // One element that is not a string rejects the whole list; toString() alone would quietly turn
    // it into an empty string.
    const auto strings = [](const QJsonArray& array) -> std::optional<QStringList> {
        QStringList list;
        for (const QJsonValue& value : array) {
            if (!value.isString())
                return std::nullopt;
            list.append(value.toString());
        }
        return list;
    };
    const auto reasonList = strings(reasons.toArray());
    const auto alternativeList = strings(alternatives.toArray());
    if (!reasonList || !alternativeList)
        return std::nullopt;
    verdict.headline = headline.toString();
    verdict.reasons = *reasonList;
    verdict.alternatives = *alternativeList;
    verdict.canScan = canScan.toBool();
    return verdict;
}

} // namespace quorvik
