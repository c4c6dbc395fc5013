#include "DiskFacts.h"

#include <QJsonArray>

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
    EXPECT_EQ(json.keys(), (QStringList{"bsdName", "connection", "displayName", "isInternal", "medium",
                                        "size", "volumes"}));
    EXPECT_EQ(json["size"].toInteger(), 31914983424);
    EXPECT_EQ(json["connection"].toString(), "sdCard");
    EXPECT_EQ(json["medium"].toString(), "solidState");
    EXPECT_FALSE(json["isInternal"].toBool(true));
    const QJsonArray volumes = json["volumes"].toArray();
    ASSERT_EQ(volumes.size(), 2);
    EXPECT_EQ(volumes[0].toObject().keys(), (QStringList{"bsdName", "isEncrypted", "kind", "mountPath", "name"}));
    EXPECT_EQ(volumes[0]["kind"].toString(), "fat32");
    EXPECT_EQ(volumes[0]["mountPath"].toString(), "/media/card");
    EXPECT_EQ(volumes[1].toObject().keys(), (QStringList{"bsdName", "isEncrypted", "kind"}));
    EXPECT_TRUE(volumes[1]["isEncrypted"].toBool());
}

TEST(DiskFacts, Labels)
{
    EXPECT_EQ(label(Connection::builtIn), "내장");
    EXPECT_EQ(label(Connection::sdCard), "SD 카드");
    EXPECT_EQ(label(Connection::diskImage), "디스크 이미지");
    EXPECT_EQ(label(Connection::other), "기타");
    EXPECT_EQ(label(FileSystemKind::hfs), "Mac OS 확장(HFS+)");
    EXPECT_EQ(label(FileSystemKind::other), "알 수 없는 형식");
    EXPECT_EQ(label(FileSystemKind::none), "형식 없음");
}

} // namespace
} // namespace quorvik
