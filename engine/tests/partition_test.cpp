/*
 * Checks read_layout against small in-memory disk images, covering well-formed tables, odd ones
 * and random ones. ImageBuilder writes partition entries and boot labels into a blank image,
 * build() turns that into a source, and describe flattens the resulting layout to one line that is
 * compared with an expected string. FaultySource wraps such a source to make a chosen byte range
 * fail or to count reads. The tests share no mutable state, so they can run in any order.
 */
#include "partition.h"
#include "support.h"

namespace qv {
namespace {

using test::ImageBuilder;

// Gives the scheme name, then " index:start+count:filesystem" per volume, with start and count in
// sectors. Volumes are written in the order the layout holds them, so a comparison also pins the
// order. With no volumes the result is the bare scheme name, as in "mbr" or "gpt".
std::string describe(const Layout& layout)
{
    std::string out = scheme_name(layout.scheme);
    for (const Volume& v : layout.volumes) {
        out += " " + std::to_string(v.index) + ":" + std::to_string(v.start_lba) + "+" + std::to_string(v.sector_count) + ":"
             + file_system_name(v.file_system);
    }
    return out;
}

// Equals 2048 sectors of 512 bytes, which is the limit the edge cases lean on: an entry at 2040
// with 8 sectors ends at 2048 and fits, while one with 9 ends at 2049 and does not.
constexpr std::uint64_t mib = 1 << 20;

// An extended boot record: the logical volume counted from this record, the
// next record counted from the extended entry's start.
std::vector<std::uint8_t> ebr(std::uint8_t type, std::uint32_t start, std::uint32_t count, std::uint8_t next_type,
                              std::uint32_t next_start)
{
    std::vector<std::uint8_t> sector(512, 0);
    // The first 16-byte entry starts at 446, with its type at offset 4, its start at 8 and its
    // count at 12. The second entry, at 462, has the same shape.
    sector[446 + 4] = type;
    test::put_le(sector, 446 + 8, start, 4);
    test::put_le(sector, 446 + 12, count, 4);
    sector[462 + 4] = next_type;
    // For example, a record at sector 100 that opens the extended partition, with start 10 and
    // next_start 400, puts its volume at sector 110 and the next record at sector 500.
    test::put_le(sector, 462 + 8, next_start, 4);
    // The link's length is 100 whatever next_type is, so even a record that ends its chain with
    // type 0 carries a nonzero count here.
    test::put_le(sector, 462 + 12, 100, 4);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

TEST(ReadLayout, Cases)
{
    struct Case {
        const char* name;
        ImageBuilder image;
        const char* expected;
    };
    // In the chain cases the extended entry starts at sector 100, so a link of 0 leads back to the
    // first record and a link of 400 stored in sector 500 leads to itself; either way each logical
    // volume is expected once. Logical volumes are numbered from 4, after the four primary slots.
    // The extended entry itself is expected only when its chain yields no volume, as when a volume
    // at 110 with 5000 sectors overruns the disk.
    Case cases[] = {
        {"blank", ImageBuilder{mib}, "unrecognised"},
        {"whole-disk FAT32 with garbage where a table would be",
         [] {
             ImageBuilder b{mib};
             // The 64 bytes cover all four table entries, 446 to 509, and stop just before the
             // signature at 510.
             b.bytes_at(446, test::random_bytes(64, 9));
             b.boot_label(0, "FAT32");
             return b;
         }(),
         "none 0:0+2048:FAT32"},
        {"whole-disk NTFS", ImageBuilder{mib}.boot_label(0, "NTFS"), "none 0:0+2048:NTFS"},
        {"whole-disk exFAT", ImageBuilder{mib}.boot_label(0, "exFAT"), "none 0:0+2048:exFAT"},
        {"FAT32 in slot 1 only", ImageBuilder{mib}.mbr_entry(1, 0x0C, 63, 1000).boot_label(63, "FAT32"), "mbr 1:63+1000:FAT32"},
        {"slots 0 and 2",
         ImageBuilder{mib}
             .mbr_entry(0, 0x0C, 100, 200)
             .boot_label(100, "FAT32")
             .mbr_entry(2, 0x07, 400, 200)
             .boot_label(400, "NTFS"),
         "mbr 0:100+200:FAT32 2:400+200:NTFS"},
        {"protective MBR", ImageBuilder{mib}.mbr_entry(0, 0xEE, 1, 2047), "gpt"},
        {"hybrid MBR", ImageBuilder{mib}.mbr_entry(0, 0xEE, 1, 63).mbr_entry(1, 0x0C, 64, 900).boot_label(64, "FAT32"),
         "gpt 1:64+900:FAT32"},
        {"ends one sector past the source", ImageBuilder{mib}.mbr_entry(0, 0x0C, 2040, 9), "mbr"},
        {"ends exactly at the last sector", ImageBuilder{mib}.mbr_entry(0, 0x0C, 2040, 8), "mbr 0:2040+8:unknown"},
        {"start 0 or count 0 skipped", ImageBuilder{mib}.mbr_entry(0, 0x0C, 0, 8).mbr_entry(1, 0x0C, 8, 0), "mbr"},
        {"FAT12 label",
         ImageBuilder{mib}
             .mbr_entry(0, 0x01, 8, 100)
             .bytes_at(8 * 512, {0xEB})
             .bytes_at(8 * 512 + 54, {'F', 'A', 'T', '1', '2'})
             .signature(8),
         "mbr 0:8+100:FAT12"},
        {"type byte ignored", ImageBuilder{mib}.mbr_entry(0, 0x0C, 8, 100).boot_label(8, "NTFS"), "mbr 0:8+100:NTFS"},
        {"FAT16 with any three bytes after the label",
         [] {
             ImageBuilder b{mib};
             b.mbr_entry(0, 0x06, 8, 100).boot_label(8, "FAT16").mbr_entry(1, 0x06, 200, 100).boot_label(200, "FAT16");
             // Offset 59 is right after the five letters of "FAT16" at 54, so slot 1 differs from
             // slot 0 in the last three bytes of the label field, yet both must be recognised.
             test::put_text(b.bytes(), 200 * 512 + 59, "xyz");
             return b;
         }(),
         "mbr 0:8+100:FAT16 1:200+100:FAT16"},
        {"extended partition whose chain holds nothing listed as unknown",
         ImageBuilder{mib}.mbr_entry(0, 0x05, 8, 100).signature(8), "mbr 0:8+100:unknown"},
        {"logical volumes follow the primary slots",
         ImageBuilder{mib}
             .mbr_entry(0, 0x0F, 100, 900)
             .mbr_entry(1, 0x0C, 20, 50)
             .boot_label(20, "FAT32")
             .bytes_at(100 * 512, ebr(0x07, 10, 300, 0x05, 400))
             .boot_label(110, "NTFS")
             .bytes_at(500 * 512, ebr(0x0C, 20, 100, 0, 0))
             .boot_label(520, "FAT32"),
         "mbr 1:20+50:FAT32 4:110+300:NTFS 5:520+100:FAT32"},
        {"a chain that links back to its first record ends",
         ImageBuilder{mib}
             .mbr_entry(0, 0x05, 100, 900)
             .bytes_at(100 * 512, ebr(0x0C, 10, 50, 0x05, 400))
             .bytes_at(500 * 512, ebr(0x0C, 10, 50, 0x05, 0)),
         "mbr 4:110+50:unknown 5:510+50:unknown"},
        {"a record that links to itself ends the chain",
         ImageBuilder{mib}
             .mbr_entry(0, 0x85, 100, 900)
             .bytes_at(100 * 512, ebr(0x0C, 10, 50, 0x05, 400))
             .bytes_at(500 * 512, ebr(0x0C, 10, 50, 0x05, 400)),
         "mbr 4:110+50:unknown 5:510+50:unknown"},
        {"a logical volume past the disk's end skipped",
         ImageBuilder{mib}.mbr_entry(0, 0x05, 100, 900).bytes_at(100 * 512, ebr(0x0C, 10, 5000, 0, 0)), "mbr 0:100+900:unknown"},
        {"FAT32 label without the jump byte",
         [] {
             ImageBuilder b{mib};
             b.mbr_entry(0, 0x0C, 8, 100).boot_label(8, "FAT32");
             // This has to follow boot_label so that the zero is what remains in the sector's
             // first byte. The partition is still listed, but as unknown.
             b.bytes()[8 * 512] = 0x00;
             return b;
         }(),
         "mbr 0:8+100:unknown"},
        {"overlapping entries all listed", ImageBuilder{mib}.mbr_entry(0, 0x0C, 8, 100).mbr_entry(1, 0x0C, 50, 100),
         "mbr 0:8+100:unknown 1:50+100:unknown"},
        {"four entries for one range listed once",
         ImageBuilder{mib}
             .mbr_entry(0, 0x0C, 8, 100)
             .mbr_entry(1, 0x0C, 8, 100)
             .mbr_entry(2, 0x0B, 8, 100)
             .mbr_entry(3, 0x0C, 8, 100)
             .boot_label(8, "FAT32"),
         "mbr 0:8+100:FAT32"},
        {"same first sector, other length: the first slot wins",
         ImageBuilder{mib}.mbr_entry(1, 0x0C, 8, 100).mbr_entry(2, 0x0C, 8, 50).mbr_entry(3, 0x07, 200, 10),
         "mbr 1:8+100:unknown 3:200+10:unknown"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemSource source = c.image.build();
        const auto layout = read_layout(source);
        // A failed assertion leaves the whole test, so later cases do not run, but it keeps the
        // next line from dereferencing an empty result.
        ASSERT_TRUE(layout.has_value());
        EXPECT_EQ(describe(*layout), c.expected);
    }
}

TEST(ReadLayout, ReadFailures)
{
    // One byte less than a sector, so sector 0 cannot be read in full.
    MemSource short_source{std::vector<std::uint8_t>(511)};
    const auto too_short = read_layout(short_source);
    ASSERT_FALSE(too_short.has_value());
    EXPECT_EQ(too_short.error().text(), "unexpected end of file");

    MemSource table = ImageBuilder{mib}.mbr_entry(0, 0x0C, 8, 100).mbr_entry(1, 0x0C, 300, 100).build();
    // Only sector 300, the first of slot 1's partition, is made to fail; sector 0 and slot 0's
    // sector 8 lie outside the range. The error must fail the whole call, not just drop that
    // volume.
    test::FaultySource faulty{table, 300 * 512, 301 * 512};
    const auto broken = read_layout(faulty);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().text(), "Input/output error (os error 5)");
}

// Any bytes in sector 0 or in a partition's first sector give a layout,
// never a fault, and only a few sectors are read: sector 0, per slot an
// extended boot record and the slot's first sector, and two GPT headers
// for each of the two block sizes.
TEST(ReadLayout, HostileBytesNeverFault)
{
    for (std::uint32_t seed = 0; seed < 3000; ++seed) {
        ImageBuilder b{64 * 1024};
        b.bytes_at(0, test::random_bytes(512, seed));
        // Written after the random bytes, which would otherwise almost never end in the boot
        // signature.
        b.bytes()[510] = 0x55;
        b.bytes()[511] = 0xAA;
        for (int slot = 0; slot < 4; ++slot) {
            // These are the two high bytes of the little-endian start, so it is at most 65535 in
            // an image of 128 sectors. Counts stay fully random.
            b.bytes()[446 + 16 * slot + 8 + 2] = 0;  // keep starts small enough to land inside sometimes
            b.bytes()[446 + 16 * slot + 8 + 3] = 0;
        }
        MemSource inner = b.build();
        // Given no failing range, the wrapper serves here for its read counter.
        test::FaultySource source{inner};
        const auto layout = read_layout(source);
        ASSERT_TRUE(layout.has_value()) << "seed " << seed;
        // The bound is 1 for sector 0, 4 × 2 for the slots and 2 × 2 for the GPT headers, 13 in
        // all.
        EXPECT_LE(source.reads, 13u);
    }
}

}  // namespace
}  // namespace qv
