// Every volume of a disk, on disks made by the real tools: GPT disks (with
// their primary header broken or cleared), logical volumes in an extended
// MBR entry, and the same volumes behind a cleared partition table.
#include "partition.h"
#include "scan.h"
#include "support.h"

#include <iostream>
#include <map>

namespace qv {
namespace {

using test::FuseMount;
using test::run;
using test::TempDir;

enum class Kind {
    fat32,
    exfat,
    ntfs
};

// Made once per run and kept until it ends.
TempDir& store()
{
    static TempDir dir;
    return dir;
}

// One volume image holding the same small tree on every file system:
//   keep.bin                       live
//   문서/live.bin                  live
//   사진/여름 바다 2023.bin        deleted
//   문서/보고서 최종본.bin         deleted
//   옛날/편지 모음.txt             deleted with its folder
struct VolumeImage {
    std::string path;
    std::uint64_t sectors = 0;
    std::map<std::string, std::vector<std::uint8_t>> deleted;  // path -> bytes
    std::map<std::string, std::vector<std::uint8_t>> live;
};

struct TreeFile {
    const char* path;
    std::size_t size;
    bool deleted;
};
constexpr TreeFile tree[] = {
    {"keep.bin", 3000, false},
    {"문서/live.bin", 2000, false},
    {"사진/여름 바다 2023.bin", 20000, true},
    {"문서/보고서 최종본.bin", 50000, true},
    {"옛날/편지 모음.txt", 1500, true},
};
constexpr const char* tree_folders[] = {"문서", "사진", "옛날"};

std::string quote(const std::string& text) { return "'" + text + "'"; }

VolumeImage make_volume(Kind kind, std::uint64_t mib, std::uint32_t seed)
{
    TempDir& dir = store();
    VolumeImage v;
    v.path = dir.file("volume-" + std::to_string(static_cast<int>(kind)) + "-" + std::to_string(seed) + ".img");
    v.sectors = mib * 2048;
    for (const TreeFile& f : tree) {
        (f.deleted ? v.deleted : v.live)[f.path] = test::random_bytes(f.size, seed++);
    }
    const auto local = [&](const std::string& path) {
        const auto deleted = v.deleted.find(path);
        const std::string file = dir.file("upload-" + std::to_string(seed++));
        test::write_file(file, deleted != v.deleted.end() ? deleted->second : v.live.at(path));
        return file;
    };
    run("truncate -s " + std::to_string(mib) + "M " + v.path);
    if (kind == Kind::fat32) {
        run("mkfs.vfat -F 32 -s 1 " + v.path);
        const std::string mtools = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC ";
        for (const char* folder : tree_folders) run(mtools + "mmd -i " + v.path + " " + quote(std::string("::/") + folder));
        for (const TreeFile& f : tree)
            run(mtools + "mcopy -i " + v.path + " " + local(f.path) + " " + quote(std::string("::/") + f.path));
        run(mtools + "mdel -i " + v.path + " " + quote("::/사진/여름 바다 2023.bin") + " " + quote("::/문서/보고서 최종본.bin"));
        run(mtools + "mdeltree -i " + v.path + " " + quote("::/옛날"));
        return v;
    }
    run(kind == Kind::exfat ? "mkfs.exfat " + v.path : "mkntfs -q -F -Q " + v.path);
    FuseMount mount(v.path, kind == Kind::exfat ? "mount.exfat-fuse" : "ntfs-3g",
                    dir.file(v.path.substr(v.path.rfind('/') + 1) + "-mnt"));
    if (!mount.mounted()) {
        ADD_FAILURE() << "cannot mount " << v.path;
        return v;
    }
    for (const char* folder : tree_folders) std::filesystem::create_directories(mount.path(folder));
    for (const TreeFile& f : tree) std::filesystem::copy_file(local(f.path), mount.path(f.path));
    std::filesystem::remove(mount.path("사진/여름 바다 2023.bin"));
    std::filesystem::remove(mount.path("문서/보고서 최종본.bin"));
    std::filesystem::remove_all(mount.path("옛날"));
    mount.unmount();
    return v;
}

// The three volumes every disk below is made of, 40 MiB each (enough
// clusters of 512 bytes for a FAT32 volume).
const std::vector<VolumeImage>& volumes()
{
    static const std::vector<VolumeImage> made = {
        make_volume(Kind::fat32, 40, 100),
        make_volume(Kind::exfat, 40, 200),
        make_volume(Kind::ntfs, 40, 300),
    };
    return made;
}

void place(const std::string& disk, const VolumeImage& volume, std::uint64_t start_lba)
{
    run("dd if=" + volume.path + " of=" + disk + " bs=512 seek=" + std::to_string(start_lba) + " conv=notrunc status=none");
}

void overwrite(const std::string& disk, std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
{
    std::fstream out(disk, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write into " << disk;
}

// What a scan of the disk gives back of the volumes' files: each deleted
// file must come back with its path and its bytes. A volume that only the
// search found was lost as a whole, so its live files must come back too,
// marked so; elsewhere live files are never listed.
struct Outcome {
    std::size_t deleted = 0;
    std::size_t found_with_names = 0;
    std::size_t live = 0;
    std::size_t live_found = 0;
};

Outcome expect_volume_files(const std::string& disk, const std::vector<const VolumeImage*>& placed, bool lost)
{
    auto source = FileSource::open(disk);
    EXPECT_TRUE(source.has_value());
    if (!source.has_value()) return {};
    const auto files = scan_source(*source);
    EXPECT_TRUE(files.has_value());
    if (!files.has_value()) return {};
    std::multimap<std::string, const FoundFile*> by_path;
    for (const FoundFile& f : *files) by_path.emplace(f.path, &f);
    const auto found_as = [&](const std::string& path, const std::vector<std::uint8_t>& bytes, bool lost_volume) {
        const auto [first, last] = by_path.equal_range(path);
        for (auto it = first; it != last; ++it) {
            const FoundFile& f = *it->second;
            if (f.origin != Origin::carved && f.lost_volume == lost_volume && test::content(*source, f) == bytes) return true;
        }
        return false;
    };
    Outcome outcome;
    for (const VolumeImage* volume : placed) {
        for (const auto& [path, bytes] : volume->deleted) {
            SCOPED_TRACE(volume->path + ": " + path);
            ++outcome.deleted;
            const bool found = found_as(path, bytes, false);
            EXPECT_TRUE(found) << "not found with its name and bytes";
            if (found) ++outcome.found_with_names;
        }
        for (const auto& [path, bytes] : volume->live) {
            SCOPED_TRACE(volume->path + ": live " + path);
            ++outcome.live;
            const bool found = found_as(path, bytes, true);
            EXPECT_EQ(found, lost) << (lost ? "not found with its name and bytes" : "listed although the volume was not lost");
            if (found) ++outcome.live_found;
        }
    }
    EXPECT_EQ(std::count_if(files->begin(), files->end(), [](const FoundFile& f) { return f.lost_volume; }),
              static_cast<std::ptrdiff_t>(outcome.live_found))
        << "files of the volumes' own making listed as the user's";
    return outcome;
}

std::string describe(const Layout& layout)
{
    std::string out = scheme_name(layout.scheme);
    for (const Volume& v : layout.volumes) {
        out += " " + std::string(scheme_name(v.scheme)) + std::to_string(v.index) + ":" + std::to_string(v.start_lba) + "+"
             + std::to_string(v.sector_count) + ":" + file_system_name(v.file_system);
    }
    return out;
}

std::string layout_of(const std::string& disk)
{
    auto source = FileSource::open(disk);
    if (!source.has_value()) return "cannot open";
    const auto layout = read_layout(*source);
    return layout.has_value() ? describe(*layout) : layout.error().text();
}

constexpr std::uint64_t volume_sectors = 40 * 2048;

// A GPT disk with FAT32, exFAT and NTFS partitions made by sgdisk; then the
// same disk with its primary header broken, its primary header and entries
// cleared, and its protective MBR cleared.
TEST(EveryVolume, GptDisks)
{
    const auto& v = volumes();
    TempDir dir;
    const std::string clean = dir.file("gpt.img");
    run("truncate -s 128M " + clean + " && sgdisk -n 1:2048:+40M -t 1:0700 -n 2:0:+40M -t 2:0700 -n 3:0:+40M -t 3:0700 " + clean
        + " >/dev/null");
    const std::uint64_t starts[] = {2048, 2048 + volume_sectors, 2048 + 2 * volume_sectors};
    for (int i = 0; i < 3; ++i) place(clean, v[i], starts[i]);
    const std::string expected_layout = "gpt gpt0:2048+81920:FAT32 gpt1:83968+81920:exFAT gpt2:165888+81920:NTFS";

    struct Case {
        const char* name;
        std::uint64_t offset;  // where the damage goes
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"intact", 0, {}},
        {"primary header fails its CRC", 512 + 40, {0x11}},
        {"primary header and entries cleared", 512, std::vector<std::uint8_t>(33 * 512, 0)},
        {"primary entries fail their CRC", 1024 + 32, {0x22}},
        {"protective MBR cleared", 0, std::vector<std::uint8_t>(512, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = dir.file("damaged.img");
        run("cp " + clean + " " + disk);
        if (!c.bytes.empty()) overwrite(disk, c.offset, c.bytes);
        EXPECT_EQ(layout_of(disk), expected_layout);
        const Outcome outcome = expect_volume_files(disk, {&v[0], &v[1], &v[2]}, false);
        EXPECT_EQ(outcome.found_with_names, outcome.deleted);
    }
}

// An MBR disk made by sfdisk: an exFAT primary partition, then an extended
// partition holding the FAT32 and NTFS volumes as logical partitions.
TEST(EveryVolume, LogicalVolumes)
{
    const auto& v = volumes();
    TempDir dir;
    const std::string disk = dir.file("ebr.img");
    run("truncate -s 128M " + disk + " && printf 'label: dos\\nstart=2048, size=81920, type=7\\nstart=83968, size=174080, type=5\\n"
        "start=86016, size=81920, type=c\\nstart=169984, size=81920, type=7\\n' | sfdisk -q " + disk);
    place(disk, v[1], 2048);
    place(disk, v[0], 86016);
    place(disk, v[2], 169984);
    EXPECT_EQ(layout_of(disk), "mbr mbr0:2048+81920:exFAT ebr4:86016+81920:FAT32 ebr5:169984+81920:NTFS");
    const Outcome outcome = expect_volume_files(disk, {&v[0], &v[1], &v[2]}, false);
    EXPECT_EQ(outcome.found_with_names, outcome.deleted);
}

// The same GPT disk with its table gone: both headers cleared, or only the
// protective MBR left; then with some volumes' own boot sectors gone as well,
// so that only their backup copies tell where they were.
TEST(EveryVolume, TableGone)
{
    const auto& v = volumes();
    TempDir dir;
    const std::string clean = dir.file("gpt.img");
    run("truncate -s 128M " + clean + " && sgdisk -n 1:2048:+40M -t 1:0700 -n 2:0:+40M -t 2:0700 -n 3:0:+40M -t 3:0700 " + clean
        + " >/dev/null");
    const std::uint64_t starts[] = {2048, 2048 + volume_sectors, 2048 + 2 * volume_sectors};
    for (int i = 0; i < 3; ++i) place(clean, v[i], starts[i]);
    const std::uint64_t disk_bytes = 128 << 20;
    const std::vector<std::uint8_t> table_sectors(34 * 512, 0);
    const std::vector<std::uint8_t> sector(512, 0);

    struct Damage {
        std::uint64_t offset;
        std::size_t length;
    };
    struct Case {
        const char* name;
        std::vector<Damage> damage;
        const char* layout;
    };
    const Damage primary{0, 34 * 512};
    const Damage backup{disk_bytes - 33 * 512, 33 * 512};
    const Case cases[] = {
        {"both GPT headers gone",
         {primary, backup},
         "unrecognised search0:2048+81920:FAT32 search1:83968+81920:exFAT search2:165888+81920:NTFS"},
        {"only the protective MBR left",
         {{512, 33 * 512}, backup},
         "gpt search0:2048+81920:FAT32 search1:83968+81920:exFAT search2:165888+81920:NTFS"},
        {"the volumes' first sectors gone too",
         {primary, backup, {starts[0] * 512, 512}, {starts[1] * 512, 12 * 512}, {starts[2] * 512, 512}},
         "unrecognised search0:2048+81920:FAT32 search1:83968+81920:exFAT search2:165888+81920:NTFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = dir.file("damaged.img");
        run("cp " + clean + " " + disk);
        for (const Damage& d : c.damage) overwrite(disk, d.offset, std::vector<std::uint8_t>(d.length, 0));
        EXPECT_EQ(layout_of(disk), c.layout);
        const Outcome outcome = expect_volume_files(disk, {&v[0], &v[1], &v[2]}, true);
        EXPECT_EQ(outcome.found_with_names, outcome.deleted);
        EXPECT_EQ(outcome.live_found, outcome.live);
        std::cout << c.name << ": deleted " << outcome.found_with_names << "/" << outcome.deleted << ", live "
                  << outcome.live_found << "/" << outcome.live << " found with names\n";
    }
}

// An MBR disk whose sector 0 was cleared, in front of a FAT32 and an NTFS
// volume; a photo between them is carved.
TEST(EveryVolume, ClearedMbr)
{
    const auto& v = volumes();
    TempDir dir;
    const std::string disk = dir.file("mbr.img");
    run("truncate -s 100M " + disk
        + " && printf 'label: dos\\nstart=2048, size=81920, type=c\\nstart=104448, size=81920, type=7\\n' | sfdisk -q " + disk);
    place(disk, v[0], 2048);
    place(disk, v[2], 104448);
    const std::string photo = dir.file("photo.jpg");
    run("convert -size 160x120 -seed 5 plasma:fractal -quality 85 " + photo);
    overwrite(disk, 90000 * 512, test::read_file(photo));
    overwrite(disk, 0, std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(layout_of(disk), "unrecognised search0:2048+81920:FAT32 search1:104448+81920:NTFS");
    const Outcome outcome = expect_volume_files(disk, {&v[0], &v[2]}, true);
    EXPECT_EQ(outcome.found_with_names, outcome.deleted);
    EXPECT_EQ(outcome.live_found, outcome.live);
    std::cout << "cleared MBR: deleted " << outcome.found_with_names << "/" << outcome.deleted << ", live " << outcome.live_found
              << "/" << outcome.live << " found with names\n";

    auto source = FileSource::open(disk);
    ASSERT_TRUE(source.has_value());
    const auto files = scan_source(*source);
    ASSERT_TRUE(files.has_value());
    const auto carved = std::count_if(files->begin(), files->end(), [](const FoundFile& f) {
        return f.origin == Origin::carved && !f.extents.empty() && f.extents[0].offset == 90000 * 512;
    });
    EXPECT_EQ(carved, 1);
}

// A FAT32 volume whose reserved sectors (the boot sector and its backup) and
// both tables were cleared: only its folders are left to tell where the
// clusters lie, and every file in them comes back with its path.
TEST(EveryVolume, FatFoldersOnly)
{
    TempDir dir;
    struct File {
        const char* path;
        std::size_t size;
        bool deleted;
    };
    constexpr File files[] = {
        {"top.bin", 7000, false},          {"문서/a.bin", 3000, false},          {"문서/지운 보고서.bin", 9000, true},
        {"문서/2023/c.bin", 12000, false}, {"문서/2023/여름/d.txt", 600, false}, {"사진/지운 사진.bin", 5000, true},
        {"사진/f.bin", 4000, false},
    };
    constexpr const char* folders[] = {"문서", "문서/2023", "문서/2023/여름", "사진"};
    struct Case {
        const char* name;
        int sectors_per_cluster;
        int mib;  // enough clusters for FAT32
    };
    const Case cases[] = {{"512-byte clusters", 1, 40}, {"1 KiB clusters", 2, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.file("folders.img");
        run("rm -f " + image + " && truncate -s " + std::to_string(c.mib) + "M " + image + " && mkfs.vfat -F 32 -s "
            + std::to_string(c.sectors_per_cluster) + " " + image);
        const std::string mtools = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC ";
        for (const char* folder : folders) run(mtools + "mmd -i " + image + " " + quote(std::string("::/") + folder));
        std::map<std::string, std::vector<std::uint8_t>> bytes;
        std::uint32_t seed = 700;
        for (const File& f : files) {
            bytes[f.path] = test::random_bytes(f.size, seed++);
            const std::string local = dir.file("upload-" + std::to_string(seed));
            test::write_file(local, bytes[f.path]);
            run(mtools + "mcopy -i " + image + " " + local + " " + quote(std::string("::/") + f.path));
        }
        for (const File& f : files) {
            if (f.deleted) run(mtools + "mdel -i " + image + " " + quote(std::string("::/") + f.path));
        }
        // FAT32 boot sector: reserved sectors at 14 (2 bytes), tables at 16
        // (1 byte), sectors per table at 36 (4 bytes).
        const std::vector<std::uint8_t> boot = test::read_file(image);
        const std::uint64_t reserved = boot[14] | (boot[15] << 8);
        const std::uint64_t per_table = boot[36] | (boot[37] << 8) | (boot[38] << 16) | (std::uint64_t{boot[39]} << 24);
        overwrite(image, 0, std::vector<std::uint8_t>((reserved + boot[16] * per_table) * 512, 0));
        EXPECT_EQ(layout_of(image), "unrecognised");

        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        const auto found = scan_source(*source);
        ASSERT_TRUE(found.has_value());
        std::size_t with_names = 0;
        for (const File& f : files) {
            SCOPED_TRACE(f.path);
            const bool ok = std::any_of(found->begin(), found->end(), [&](const FoundFile& g) {
                return g.path == f.path && g.origin != Origin::carved && g.lost_volume == !f.deleted
                    && test::content(*source, g) == bytes[f.path];
            });
            EXPECT_TRUE(ok) << "not found with its name and bytes";
            with_names += ok;
        }
        std::cout << c.name << ": " << with_names << "/" << std::size(files) << " files found with names\n";
    }
}

}  // namespace
}  // namespace qv
