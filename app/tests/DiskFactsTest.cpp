/*
 * Checks how facts about a disk are turned into JSON and into text for the user. One test converts
 * a disk with a fully described volume and a bare one, and shows that absent values become missing
 * keys, not nulls. The other runs lists of enum cases through the text functions and requires a
 * distinct, non-empty text for each.
 */
#include "DiskFacts.h"

#include <QJsonArray>
#include <QSet>

#include <gtest/gtest.h>

namespace quorvik {
namespace {

TEST(DiskFacts, JsonLeavesOutAbsentNameAndMountPath)
{
    DiskFacts disk{QStringLiteral("sdb"), QStringLiteral("Acme Card"), 31914983424, false,
                   Connection::sdCard, MediumKind::solidState, {}};
    disk.volumes.append(VolumeFacts{QStringLiteral("sdb1"), QStringLiteral("CARD"), FileSystemKind::fat32,
                                    false, QStringLiteral("/media/card")});
    disk.volumes.append(VolumeFacts{QStringLiteral("sdb2"), std::nullopt, FileSystemKind::none, true,
                                    std::nullopt});
    const QJsonObject json = disk.toJson();
    // QJsonObject gives its keys sorted, so the expected lists are alphabetical, whatever order
    // they were inserted in.
    EXPECT_EQ(json.keys(), (QStringList{"bsdName", "connection", "displayName", "isInternal", "medium",
                                        "size", "volumes"}));
    // The size is beyond 32 bits (about 31.9 billion), so it is read back as a 64-bit integer.
    EXPECT_EQ(json["size"].toInteger(), 31914983424);
    EXPECT_EQ(json["connection"].toString(), "sdCard");
    EXPECT_EQ(json["medium"].toString(), "solidState");
    // The default is true, so a missing or mistyped value fails here instead of passing as false.
    EXPECT_FALSE(json["isInternal"].toBool(true));
    const QJsonArray volumes = json["volumes"].toArray();
    ASSERT_EQ(volumes.size(), 2);
    EXPECT_EQ(volumes[0].toObject().keys(), (QStringList{"bsdName", "isEncrypted", "kind", "mountPath", "name"}));
    EXPECT_EQ(volumes[0]["kind"].toString(), "fat32");
    EXPECT_EQ(volumes[0]["mountPath"].toString(), "/media/card");
    EXPECT_EQ(volumes[1].toObject().keys(), (QStringList{"bsdName", "isEncrypted", "kind"}));
    EXPECT_TRUE(volumes[1]["isEncrypted"].toBool());
}

// A case added to an enum without its own text, or two cases sharing one,
// would show the user the wrong thing or write an unreadable document.
template <class Enum, class Text>
void expectDistinctAndNonEmpty(std::initializer_list<Enum> values, Text text)
{
    // Fresh for each call: texts must differ within one enum and one function, while a label may
    // equal a JSON name.
    QSet<QString> seen;
    for (Enum value : values) {
        const QString shown = text(value);
        EXPECT_FALSE(shown.isEmpty()) << int(value);
        EXPECT_FALSE(seen.contains(shown)) << shown.toStdString();
        seen.insert(shown);
    }
}

TEST(DiskFacts, EveryCaseHasItsOwnLabelAndJsonName)
{
    // These lists are kept by hand. A case newly added to an enum is checked only once it is
    // listed here.
    const auto connections = {Connection::builtIn, Connection::usb, Connection::thunderbolt, Connection::sdCard,
                              Connection::diskImage, Connection::other};
    const auto kinds = {FileSystemKind::exfat, FileSystemKind::fat32, FileSystemKind::fat16, FileSystemKind::ntfs,
                        FileSystemKind::apfs, FileSystemKind::hfs, FileSystemKind::other, FileSystemKind::none};
    const auto media = {MediumKind::solidState, MediumKind::rotational, MediumKind::unknown};
    expectDistinctAndNonEmpty(connections, [](Connection c) { return label(c); });
    expectDistinctAndNonEmpty(connections, [](Connection c) { return jsonName(c); });
    expectDistinctAndNonEmpty(kinds, [](FileSystemKind k) { return label(k); });
    expectDistinctAndNonEmpty(kinds, [](FileSystemKind k) { return jsonName(k); });
    expectDistinctAndNonEmpty(media, [](MediumKind m) { return jsonName(m); });
}

} // namespace
} // namespace quorvik
