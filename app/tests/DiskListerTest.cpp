#include "DiskLister.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

TEST(DiskLister, WholeDiskNameByRule)
{
    struct Case { const char* name; std::optional<QString> whole; };
    const Case cases[] = {
        {"sdb", QStringLiteral("sdb")},         {"sdb1", QStringLiteral("sdb")},
        {"sdb10", QStringLiteral("sdb")},       {"mmcblk0", QStringLiteral("mmcblk0")},
        {"mmcblk0p1", QStringLiteral("mmcblk0")}, {"nvme0n1", QStringLiteral("nvme0n1")},
        {"nvme0n1p2", QStringLiteral("nvme0n1")}, {"loop3", QStringLiteral("loop3")},
        {"loop3p1", QStringLiteral("loop3")},   {"vda2", QStringLiteral("vda")},
        {"", std::nullopt},                      {"../sda", std::nullopt},
        {"sd/b1", std::nullopt},                 {"..", std::nullopt},
        {"sdb 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DiskLister::wholeDiskNameByRule(QString::fromUtf8(c.name)), c.whole);
    }
}

TEST(DiskLister, DeviceNumberOrder)
{
    EXPECT_EQ(DiskLister::deviceNumber("loop3p12"), (QList<std::uint64_t>{3, 12}));
    EXPECT_EQ(DiskLister::deviceNumber("sdb"), QList<std::uint64_t>{});
    EXPECT_EQ(DiskLister::deviceNumber("x99999999999999999999999y7"), QList<std::uint64_t>{7});
    EXPECT_TRUE(DiskLister::deviceNumberLess("sdb2", "sdb10"));
    EXPECT_FALSE(DiskLister::deviceNumberLess("sdb10", "sdb2"));
    EXPECT_TRUE(DiskLister::deviceNumberLess("loop3", "loop3p1"));
    EXPECT_FALSE(DiskLister::deviceNumberLess("loop3p1", "loop3"));
}

} // namespace
} // namespace quorvik
