/*
 * Pins down what diagnose answers for a disk and how a Verdict travels through JSON. The first
 * test runs a table of disks, built with the volume and disk helpers, and compares each verdict
 * part by part with the expected one, down to the exact Korean sentences. The second encodes real
 * verdicts, decodes one back and checks that damaged objects are refused. A change to the wording,
 * or to the order of reasons, therefore has to be made here as well.
 */
#include "Diagnosis.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

// Only the kind and the encryption vary between cases; the name is fixed and both optional fields
// stay empty.
VolumeFacts volume(FileSystemKind kind, bool encrypted = false)
{
    return VolumeFacts{QStringLiteral("sdx1"), std::nullopt, kind, encrypted, std::nullopt};
}

// Takes the medium before the connection, while DiskFacts holds the connection first; keep the two
// orders apart when adding a case.
DiskFacts disk(bool internal, MediumKind medium, Connection connection, QList<VolumeFacts> volumes)
{
    return DiskFacts{QStringLiteral("sdx"), QStringLiteral("Disk"), 1000, internal, connection, medium,
                     std::move(volumes)};
}

// Shared by the three internal-disk cases. The lists are compared in order, so moving a sentence
// breaks them.
const QString internalAlternatives[] = {
    "백업이 있다면 거기서 되돌리세요.",
    "클라우드 드라이브나 사진 앱의 '최근 삭제된 항목'을 확인하세요 (보통 30일 보관).",
    "휴지통을 아직 비우지 않았다면 휴지통에서 꺼내면 됩니다.",
};

// Each row gives a disk and its full verdict. The internal rows show that being internal outweighs
// the volumes: an exFAT volume there still ends with canScan false.
TEST(Diagnosis, EveryRowAndItsEdges)
{
    using FS = FileSystemKind;
    using MK = MediumKind;
    using C = Connection;
    const QStringList internals(std::begin(internalAlternatives), std::end(internalAlternatives));
    const QString good = "되찾을 가능성이 높습니다";
    const QString partial = "일부만 되찾을 수 있습니다";
    const QString untouched = "지운 뒤 새 파일을 저장하지 않았다면 내용이 그대로 남아 있습니다.";
    // Takes the place of the "untouched" sentence for an external solid-state disk with a
    // supported format. The SD card row keeps "untouched" although its medium also reports solid
    // state.
    const QString ssdTrim =
        "다만 외장 SSD는 지운 공간을 스스로 비우는 기능(TRIM)이 동작했다면 내용이 이미 사라졌을 수 있습니다.";
    const QString contentOnly = "사진·영상·문서처럼 내용으로 알아볼 수 있는 파일은 찾을 수 있습니다.";
    // Expected when no volume has a known format: with no volumes at all, with FS::none, or with a
    // mix of FS::other and FS::none.
    const QStringList unreadable = {
        "디스크의 형식을 읽을 수 없습니다. 포맷되었거나 손상된 것으로 보입니다.",
        "사진·영상·문서처럼 내용으로 알아볼 수 있는 파일은 찾을 수 있지만, 이름과 폴더는 되살리지 못합니다.",
    };
    // An internal disk of unknown medium gets these reasons too, whereas an external one of
    // unknown medium is treated as rotational.
    const QStringList internalSsd = {
        "내장 SSD는 파일을 지우면 그 공간을 곧바로 비웁니다(TRIM). 지워진 내용이 디스크에 남지 않습니다.",
        "내장 저장 장치는 기기 고유의 열쇠로 암호화되어 있어, 남은 조각이 있어도 읽을 수 없습니다.",
        "이것은 모든 복구 프로그램에 똑같이 적용되는 한계입니다.",
    };
    // The list is the joined labels of the supported formats. Each appears once, in an order that
    // puts upper case before lower: NTFS, exFAT, exFAT gives "NTFS, exFAT".
    const auto f1 = [](const char* list) {
        return QString::fromUtf8(list) + " 형식이라 지워진 파일의 이름과 폴더까지 찾을 수 있습니다.";
    };
    // Used when the only recognised formats are APFS and HFS+. Beside a supported format they go
    // unmentioned, as in the row where hfs sits among fat32, ntfs and exfat.
    const auto f2 = [](const char* list) {
        return QString::fromUtf8(list) + " 형식은 아직 이름과 폴더 복구를 지원하지 않습니다.";
    };

    struct Case {
        const char* name;
        DiskFacts disk;
        Verdict verdict;
    };
    // Encryption alone does not decide the verdict: encrypted exFAT stays good and can be scanned,
    // while a disk whose only volume is encrypted APFS or an encrypted unknown kind is unlikely
    // and cannot.
    const Case cases[] = {
        {"internal rotational, its volumes ignored", disk(true, MK::rotational, C::usb, {volume(FS::exfat)}),
         {VerdictLevel::partial, "이 버전은 내장 디스크를 스캔하지 않습니다",
          {"내장 하드 디스크에는 지운 내용이 남아 있을 수 있습니다. 다만 이 버전은 외장 디스크와 디스크 이미지만 스캔합니다."}, internals,
          false}},
        {"internal SSD", disk(true, MK::solidState, C::builtIn, {volume(FS::apfs)}),
         {VerdictLevel::unlikely, "되찾기 어렵습니다", internalSsd, internals, false}},
        {"internal unknown medium", disk(true, MK::unknown, C::builtIn, {}),
         {VerdictLevel::unlikely, "되찾기 어렵습니다", internalSsd, internals, false}},
        {"USB hard disk with exFAT", disk(false, MK::rotational, C::usb, {volume(FS::exfat)}),
         {VerdictLevel::good, good, {f1("exFAT"), untouched}, {}, true}},
        {"unknown medium counts as rotational", disk(false, MK::unknown, C::diskImage, {volume(FS::fat32)}),
         {VerdictLevel::good, good, {f1("FAT32"), untouched}, {}, true}},
        {"USB SSD with exFAT", disk(false, MK::solidState, C::usb, {volume(FS::exfat)}),
         {VerdictLevel::partial, partial, {f1("exFAT"), ssdTrim}, {}, true}},
        {"SD card reporting solid state", disk(false, MK::solidState, C::sdCard, {volume(FS::fat32)}),
         {VerdictLevel::good, good, {f1("FAT32"), untouched}, {}, true}},
        {"labels once each, upper case first",
         disk(false, MK::rotational, C::usb, {volume(FS::ntfs), volume(FS::exfat), volume(FS::exfat)}),
         {VerdictLevel::good, good, {f1("NTFS, exFAT"), untouched}, {}, true}},
        {"only supported kinds are listed",
         disk(false, MK::rotational, C::usb,
              {volume(FS::fat32), volume(FS::hfs), volume(FS::ntfs), volume(FS::exfat)}),
         {VerdictLevel::good, good, {f1("FAT32, NTFS, exFAT"), untouched}, {}, true}},
        {"encrypted exFAT is still supported", disk(false, MK::rotational, C::usb, {volume(FS::exfat, true)}),
         {VerdictLevel::good, good, {f1("exFAT"), untouched}, {}, true}},
        {"encrypted APFS only", disk(false, MK::rotational, C::usb, {volume(FS::apfs, true)}),
         {VerdictLevel::unlikely, "암호화된 디스크라 되찾기 어렵습니다",
          {"볼륨이 암호화되어 있어 암호를 풀지 않고는 내용을 읽을 수 없습니다."},
          {"먼저 파일 관리자에서 암호를 입력해 잠금을 해제한 뒤, 백업이 있는지 확인하세요."}, false}},
        {"encrypted unknown kind", disk(false, MK::solidState, C::usb, {volume(FS::other, true)}),
         {VerdictLevel::unlikely, "암호화된 디스크라 되찾기 어렵습니다",
          {"볼륨이 암호화되어 있어 암호를 풀지 않고는 내용을 읽을 수 없습니다."},
          {"먼저 파일 관리자에서 암호를 입력해 잠금을 해제한 뒤, 백업이 있는지 확인하세요."}, false}},
        {"FAT16 (or FAT12) only: names and folders too", disk(false, MK::rotational, C::usb, {volume(FS::fat16)}),
         {VerdictLevel::good, good, {f1("FAT16"), untouched}, {}, true}},
        {"APFS and HFS+, unknown kinds left out",
         disk(false, MK::rotational, C::thunderbolt, {volume(FS::hfs), volume(FS::other), volume(FS::apfs)}),
         {VerdictLevel::partial, partial, {f2("APFS, Mac OS 확장(HFS+)"), contentOnly}, {}, true}},
        {"no volumes", disk(false, MK::rotational, C::usb, {}),
         {VerdictLevel::partial, partial, unreadable, {}, true}},
        {"only a volume without a format", disk(false, MK::solidState, C::usb, {volume(FS::none)}),
         {VerdictLevel::partial, partial, unreadable, {}, true}},
        {"only unknown formats", disk(false, MK::rotational, C::sdCard, {volume(FS::other), volume(FS::none)}),
         {VerdictLevel::partial, partial, unreadable, {}, true}},
    };
    for (const Case& c : cases) {
        // Names the row in any failure below; without it the loop would report the same line for
        // all rows.
        SCOPED_TRACE(c.name);
        const Verdict verdict = diagnose(c.disk);
        // EXPECT rather than ASSERT, so one run shows every part of a verdict that differs and
        // still goes on to the next row.
        EXPECT_EQ(jsonName(verdict.level), jsonName(c.verdict.level));
        EXPECT_EQ(verdict.headline, c.verdict.headline);
        EXPECT_EQ(verdict.reasons, c.verdict.reasons);
        EXPECT_EQ(verdict.alternatives, c.verdict.alternatives);
        EXPECT_EQ(verdict.canScan, c.verdict.canScan);
    }
}

TEST(Diagnosis, JsonHasAllFiveKeysAndDecodesBack)
{
    const Verdict encrypted =
        diagnose(disk(false, MediumKind::rotational, Connection::usb, {volume(FileSystemKind::apfs, true)}));
    const QJsonObject json = encrypted.toJson();
    // QJsonObject returns its keys sorted, so the expected list is alphabetical and also rules out
    // extra keys.
    EXPECT_EQ(json.keys(), (QStringList{"alternatives", "canScan", "headline", "level", "reasons"}));
    EXPECT_EQ(json["level"].toString(), "unlikely");
    EXPECT_EQ(json["canScan"], QJsonValue(false));
    EXPECT_EQ(json["reasons"].toArray().size(), 1);
    EXPECT_EQ(json["alternatives"].toArray().size(), 1);
    // fromJson returns an optional; an empty one never equals a verdict, so a failed decode fails
    // here too.
    EXPECT_EQ(Verdict::fromJson(json), encrypted);

    // A good verdict has no alternatives, yet the key must still be written, as an empty array,
    // because fromJson refuses an object without it.
    const Verdict good = diagnose(disk(false, MediumKind::rotational, Connection::usb, {volume(FileSystemKind::exfat)}));
    EXPECT_EQ(QJsonDocument(good.toJson()).toJson(QJsonDocument::Compact).count("\"alternatives\":[]"), 1);

    // Each round starts from a fresh copy of the full object, so exactly one key is missing and
    // the refusal can be traced to it.
    for (const char* key : {"level", "headline", "reasons", "alternatives", "canScan"}) {
        SCOPED_TRACE(key);
        QJsonObject missing = json;
        missing.remove(key);
        EXPECT_FALSE(Verdict::fromJson(missing).has_value());
    }
    // A level outside the known names is refused, not mapped to a default.
    QJsonObject badLevel = json;
    badLevel["level"] = "maybe";
    EXPECT_FALSE(Verdict::fromJson(badLevel).has_value());
    // One element that is not a string makes the whole verdict invalid; it is not skipped or
    // converted to text.
    QJsonObject badReason = json;
    badReason["reasons"] = QJsonArray{1};
    EXPECT_FALSE(Verdict::fromJson(badReason).has_value());
}

} // namespace
} // namespace quorvik
