// Hostile disks: real FAT32, exFAT and NTFS volumes made by the real tools,
// then broken the ways cards break (cleared or scribbled metadata, cut-off
// images, looping chains and folders, absurd numbers) or read through a
// source that fails like a dying card. Every scan goes through scan_source,
// as the application's does, and must end without fault within a bound set
// by the clean volume's scan, leave the image untouched, and still find what
// the damage left findable.
#include "exfat_builders.h"
#include "fat_builders.h"
#include "scan.h"
#include "support.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

namespace qv {
namespace {

using test::FuseMount;
using test::run;
using test::TempDir;

enum class Fs {
    fat32,
    exfat,
    ntfs
};

std::string fs_name(Fs fs)
{
    switch (fs) {
    case Fs::fat32: return "FAT32";
    case Fs::exfat: return "exFAT";
    case Fs::ntfs: break;
    }
    return "NTFS";
}

// Processor time of this thread: what a runaway scan burns, and what a busy
// machine does not inflate the way it inflates wall-clock time.
double cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string sha256(const std::string& path) { return run("sha256sum '" + path + "'").substr(0, 64); }

// The digests of many files from one run of the tool, in the files' order.
std::vector<std::string> sha256_all(const std::vector<std::string>& paths)
{
    std::string command = "sha256sum";
    for (const std::string& path : paths) command += " '" + path + "'";
    const std::string out = run(command);
    std::vector<std::string> digests;
    for (std::size_t at = 0; at + 64 <= out.size();) {
        digests.push_back(out.substr(at, 64));
        const std::size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return digests;
}

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The same small tree goes on every volume:
//   keep.txt                      live
//   DCIM/100CANON/IMG_0001.JPG    live
//   DCIM/100CANON/IMG_0002.JPG    deleted
//   docs/report.pdf               deleted
//   docs/notes/meeting notes.txt         deleted
//   old/letter.txt                deleted with its folder
struct Samples {
    std::vector<std::uint8_t> photo;
    std::vector<std::uint8_t> lost_photo;
    std::vector<std::uint8_t> pdf;
    std::vector<std::uint8_t> notes;
    std::vector<std::uint8_t> letter;
    std::vector<std::uint8_t> keep;
};

// Made once per run and kept until it ends.
TempDir& store()
{
    static TempDir dir;
    return dir;
}

const Samples& samples()
{
    static const Samples made = [] {
        TempDir& dir = store();
        run("cd '" + dir.path().string() + "' && convert -size 320x240 -seed 11 plasma:fractal -quality 85 photo.jpg"
            " && convert -size 480x360 -seed 12 plasma:fractal -quality 90 lost.jpg");
        Samples s;
        s.photo = test::read_file(dir.file("photo.jpg"));
        s.lost_photo = test::read_file(dir.file("lost.jpg"));
        // A real PDF, linearized and updated since: the tools here do not write PDFs.
        s.pdf = test::read_file(std::string(QV_TESTDATA) + "/format-corpus-opf/pdf/160721.pdf");
        std::string notes;
        for (int i = 0; i < 120; ++i) notes += "notes line " + std::to_string(i) + ": the card was full again\n";
        s.notes = text_bytes(notes);
        s.letter = text_bytes(std::string(1500, 'L') + "\nyours\n");
        s.keep = text_bytes("kept\n");
        return s;
    }();
    return made;
}

void fill_mounted(const FuseMount& mount)
{
    const Samples& s = samples();
    for (const char* folder : {"DCIM/100CANON", "docs/notes", "old"}) std::filesystem::create_directories(mount.path(folder));
    test::write_file(mount.path("keep.txt"), s.keep);
    test::write_file(mount.path("DCIM/100CANON/IMG_0001.JPG"), s.photo);
    test::write_file(mount.path("DCIM/100CANON/IMG_0002.JPG"), s.lost_photo);
    test::write_file(mount.path("docs/report.pdf"), s.pdf);
    test::write_file(mount.path("docs/notes/meeting notes.txt"), s.notes);
    test::write_file(mount.path("old/letter.txt"), s.letter);
    ::sync();
    for (const char* gone : {"DCIM/100CANON/IMG_0002.JPG", "docs/report.pdf", "docs/notes/meeting notes.txt", "old/letter.txt"}) {
        std::filesystem::remove(mount.path(gone));
    }
    std::filesystem::remove(mount.path("old"));
}

std::string make_fat32(const TempDir& dir)
{
    // 34 MiB is the smallest FAT32 volume with 512-byte clusters that the
    // tools accept.
    const std::string image = dir.file("fat32.img");
    run("truncate -s 34M " + image + " && mkfs.vfat -F 32 -s 1 -n CARD " + image);
    const auto mtools = [&](const std::string& command) { run("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 TZ=UTC " + command); };
    const Samples& s = samples();
    const std::map<std::string, const std::vector<std::uint8_t>*> files = {
        {"keep.txt", &s.keep},       {"DCIM/100CANON/IMG_0001.JPG", &s.photo},   {"DCIM/100CANON/IMG_0002.JPG", &s.lost_photo},
        {"docs/report.pdf", &s.pdf}, {"docs/notes/meeting notes.txt", &s.notes}, {"old/letter.txt", &s.letter}};
    for (const char* folder : {"DCIM", "DCIM/100CANON", "docs", "docs/notes", "old"}) mtools("mmd -i " + image + " ::/" + folder);
    int n = 0;
    for (const auto& [target, bytes] : files) {
        const std::string local = dir.file("upload-" + std::to_string(n++));
        test::write_file(local, *bytes);
        mtools("mcopy -i " + image + " " + local + " '::/" + target + "'");
    }
    for (const char* gone : {"DCIM/100CANON/IMG_0002.JPG", "docs/report.pdf", "docs/notes/meeting notes.txt"}) {
        mtools("mdel -i " + image + " '::/" + gone + "'");
    }
    mtools("mdeltree -i " + image + " ::/old");
    return image;
}

// An 8 MiB volume made by mkfs, filled through its FUSE driver.
std::string make_fused(const TempDir& dir, const std::string& name, const std::string& mkfs, const std::string& mount_command)
{
    const std::string image = dir.file(name + ".img");
    run("truncate -s 8M " + image + " && " + mkfs + " " + image);
    FuseMount mount(image, mount_command, dir.file(name + "-mnt"));
    if (!mount.mounted())
        ADD_FAILURE() << "cannot mount the " << name << " image";
    else
        fill_mounted(mount);
    return image;
}

// Each file system's image, made once per run; every case works on a copy.
const std::vector<std::uint8_t>& base_image(Fs fs)
{
    static std::mutex lock;
    static std::map<Fs, std::vector<std::uint8_t>> made;
    const std::lock_guard guard(lock);
    auto it = made.find(fs);
    if (it != made.end()) return it->second;
    samples();
    std::string path;
    switch (fs) {
    case Fs::fat32: path = make_fat32(store()); break;
    case Fs::exfat: path = make_fused(store(), "exfat", "mkfs.exfat -L CARD", "TZ=UTC mount.exfat-fuse"); break;
    case Fs::ntfs: path = make_fused(store(), "ntfs", "mkntfs -q -F -Q -L CARD", "ntfs-3g"); break;
    }
    return made.emplace(fs, test::read_file(path)).first->second;
}

std::uint64_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{bytes.at(at + i)} << (8 * i);
    return v;
}

void fill(std::vector<std::uint8_t>& bytes, std::uint64_t from, std::uint64_t length, bool random, std::uint32_t seed = 7)
{
    length = std::min<std::uint64_t>(length, bytes.size() - std::min<std::uint64_t>(from, bytes.size()));
    const std::vector<std::uint8_t> noise = random ? test::random_bytes(length, seed) : std::vector<std::uint8_t>(length, 0);
    std::copy(noise.begin(), noise.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
}

std::size_t find_bytes(const std::vector<std::uint8_t>& bytes, std::uint64_t from, std::uint64_t to,
                       std::span<const std::uint8_t> needle)
{
    to = std::min<std::uint64_t>(to, bytes.size());
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(from);
    const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(to);
    const auto at = std::search(begin, end, needle.begin(), needle.end());
    if (at == end) {
        ADD_FAILURE() << "pattern not found";
        return std::string::npos;
    }
    return static_cast<std::size_t>(at - bytes.begin());
}

std::vector<std::uint8_t> utf16(const std::string& ascii)
{
    std::vector<std::uint8_t> out;
    for (const char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// FAT32 geometry from the boot sector (field offsets as the scanner documents them).
struct FatLayout {
    explicit FatLayout(const std::vector<std::uint8_t>& b)
        : sector(le(b, 11, 2)), cluster(sector * le(b, 13, 1)), fats(sector * le(b, 14, 2)), copies(le(b, 16, 1)),
          fat_bytes(sector * le(b, 36, 4)), root(static_cast<std::uint32_t>(le(b, 44, 4))), backup(sector * le(b, 50, 2)),
          data(fats + copies * fat_bytes)
    {
    }
    std::uint64_t at(std::uint64_t c) const { return data + (c - 2) * cluster; }
    std::uint64_t sector, cluster, fats, copies, fat_bytes;
    std::uint32_t root;
    std::uint64_t backup, data;
};

// The short record named name11 in the folder at cluster c.
std::size_t fat_record(const std::vector<std::uint8_t>& b, const FatLayout& l, std::uint32_t c, std::string_view name11)
{
    return find_bytes(b, l.at(c), l.at(c) + l.cluster, std::span(reinterpret_cast<const std::uint8_t*>(name11.data()), 11));
}
std::uint32_t fat_cluster_of(const std::vector<std::uint8_t>& b, std::size_t record)
{
    return static_cast<std::uint32_t>(le(b, record + 26, 2) | (le(b, record + 20, 2) << 16));
}
void set_fat_cluster(std::vector<std::uint8_t>& b, std::size_t record, std::uint32_t c)
{
    test::put_le(b, record + 26, c & 0xFFFF, 2);
    test::put_le(b, record + 20, c >> 16, 2);
}
std::uint32_t fat_folder(const std::vector<std::uint8_t>& b, const FatLayout& l, std::uint32_t parent, std::string_view name11)
{
    return fat_cluster_of(b, fat_record(b, l, parent, name11));
}

// exFAT geometry (offsets as the scanner documents them).
struct ExFatLayout {
    explicit ExFatLayout(const std::vector<std::uint8_t>& b)
        : sector(std::uint64_t{1} << b.at(0x6C)), cluster(sector << b.at(0x6D)), fat(sector * le(b, 0x50, 4)),
          fat_bytes(sector * le(b, 0x54, 4)), heap(sector * le(b, 0x58, 4)), root(static_cast<std::uint32_t>(le(b, 0x60, 4)))
    {
    }
    std::uint64_t at(std::uint64_t c) const { return heap + (c - 2) * cluster; }
    // The root's entry of the given type (0x81 bitmap, 0x82 up-case table): its first cluster and length.
    std::pair<std::uint32_t, std::uint64_t> special(const std::vector<std::uint8_t>& b, std::uint8_t type) const
    {
        for (std::uint64_t p = at(root); p < at(root) + cluster; p += 32) {
            if (b.at(p) == type) return {static_cast<std::uint32_t>(le(b, p + 0x14, 4)), le(b, p + 0x18, 8)};
        }
        ADD_FAILURE() << "no entry of type " << int(type);
        return {2, 0};
    }
    std::uint64_t sector, cluster, fat, fat_bytes, heap;
    std::uint32_t root;
};

// The File entry of the set named name in the directory at cluster c.
std::size_t exfat_set(const std::vector<std::uint8_t>& b, const ExFatLayout& l, std::uint32_t c, const std::string& name)
{
    // The first File Name entry, the set's third, holds the first 15 units.
    const std::size_t name_entry = find_bytes(b, l.at(c), l.at(c) + l.cluster, utf16(name.substr(0, 15)));
    return name_entry == std::string::npos ? name_entry : name_entry - 2 - 64;
}
std::uint32_t exfat_cluster_of(const std::vector<std::uint8_t>& b, std::size_t set)
{
    return static_cast<std::uint32_t>(le(b, set + 32 + 0x14, 4));
}
std::uint32_t exfat_folder(const std::vector<std::uint8_t>& b, const ExFatLayout& l, std::uint32_t parent,
                           const std::string& name)
{
    return exfat_cluster_of(b, exfat_set(b, l, parent, name));
}
// Writes the set's checksum again after an edit, with the in-use bits taken
// as set, as the driver computed it while the set was live.
void reseal(std::vector<std::uint8_t>& b, std::size_t set)
{
    const std::size_t length = (b.at(set + 1) + 1u) * 32;
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i == 2 || i == 3) continue;
        const std::uint8_t v = static_cast<std::uint8_t>(b[set + i] | (i % 32 == 0 ? 0x80 : 0));
        sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + v);
    }
    test::put_le(b, set + 2, sum, 2);
}

// NTFS geometry and file records (offsets as the scanner documents them).
struct NtfsLayout {
    explicit NtfsLayout(const std::vector<std::uint8_t>& b)
        : cluster(le(b, 0x0B, 2) * le(b, 0x0D, 1)), sectors(le(b, 0x28, 8)), mft(cluster * le(b, 0x30, 8)),
          mirror(cluster * le(b, 0x38, 8))
    {
        const auto per = static_cast<std::int8_t>(b.at(0x40));
        record = per > 0 ? per * cluster : std::uint64_t{1} << -per;
    }
    std::uint64_t cluster, sectors, mft, mirror, record = 0;
};

// Offset of the first attribute of the given type in the record at offset r.
std::size_t ntfs_attribute(const std::vector<std::uint8_t>& b, std::size_t r, std::uint32_t type)
{
    for (std::size_t a = r + le(b, r + 0x14, 2); a + 8 < r + 1024;) {
        const std::uint64_t t = le(b, a, 4);
        if (t == type) return a;
        const std::uint64_t length = le(b, a + 4, 4);
        if (t == 0xFFFFFFFF || length == 0) break;
        a += length;
    }
    ADD_FAILURE() << "no attribute " << type;
    return r;
}
// The record whose $FILE_NAME is name.
std::size_t ntfs_record(const std::vector<std::uint8_t>& b, const NtfsLayout& l, const std::string& name)
{
    const std::vector<std::uint8_t> wanted = utf16(name);
    for (std::uint64_t r = l.mft; r + l.record <= b.size() && r < l.mft + 4096 * l.record; r += l.record) {
        if (std::memcmp(b.data() + r, "FILE", 4) != 0) continue;
        for (std::size_t a = r + le(b, r + 0x14, 2); a + 0x18 < r + l.record;) {
            const std::uint64_t type = le(b, a, 4);
            const std::uint64_t length = le(b, a + 4, 4);
            if (type == 0xFFFFFFFF || length == 0) break;
            if (type == 0x30) {
                const std::size_t value = a + le(b, a + 0x14, 2);
                if (b.at(value + 0x40) * 2u == wanted.size()
                    && std::equal(wanted.begin(), wanted.end(), b.begin() + static_cast<std::ptrdiff_t>(value + 0x42))) {
                    return r;
                }
            }
            a += length;
        }
    }
    ADD_FAILURE() << "no record named " << name;
    return l.mft;
}
std::uint64_t ntfs_number(const std::vector<std::uint8_t>& b, std::size_t record) { return le(b, record + 0x2C, 4); }
// The $FILE_NAME value's parent reference (record number and sequence).
std::size_t ntfs_parent_field(const std::vector<std::uint8_t>& b, std::size_t record)
{
    const std::size_t a = ntfs_attribute(b, record, 0x30);
    return a + le(b, a + 0x14, 2);
}

// What a damaged volume must still give back.
enum Keep : unsigned {
    nothing = 0,
    lost_photo = 1,  // the deleted photo's bytes, under any name (carving finds it)
    report = 2,  // the deleted PDF's bytes, under any name
    notes_named = 4,  // docs/notes/meeting notes.txt by its path, with its bytes (only metadata knows it)
    notes = 8,  // the notes' bytes under any name
    carvable = lost_photo | report,
    everything = carvable | notes_named | notes,
};

struct Damage {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> apply;
    unsigned keep = nothing;
    bool save = false;  // also save everything found
};

std::vector<Damage> fat32_damages(const std::vector<std::uint8_t>& base)
{
    const FatLayout l{base};
    const std::uint32_t dcim = fat_folder(base, l, l.root, "DCIM       ");
    const std::uint32_t camera = fat_folder(base, l, dcim, "100CANON   ");
    const std::uint32_t docs = fat_folder(base, l, l.root, "DOCS       ");
    const std::uint32_t notes_folder = fat_folder(base, l, docs, "NOTES      ");
    const auto table = [l](std::vector<std::uint8_t>& b, std::uint32_t c, std::uint32_t next) {
        for (std::uint64_t k = 0; k < l.copies; ++k) test::put_le(b, l.fats + k * l.fat_bytes + 4 * c, next, 4);
    };
    return {
        {"boot sector zeroed", [](auto& b) { fill(b, 0, 512, false); }, carvable, true},
        {"boot sector random", [](auto& b) { fill(b, 0, 512, true); }, carvable},
        {"boot and backup boot sectors zeroed",
         [l](auto& b) {
             fill(b, 0, 512, false);
             fill(b, l.backup, 512, false);
         },
         carvable},
        {"both tables zeroed", [l](auto& b) { fill(b, l.fats, l.copies * l.fat_bytes, false); }, everything, true},
        {"both tables random", [l](auto& b) { fill(b, l.fats, l.copies * l.fat_bytes, true); }, nothing},
        {"root folder zeroed", [l](auto& b) { fill(b, l.at(l.root), l.cluster, false); }, carvable, true},
        {"root folder random", [l](auto& b) { fill(b, l.at(l.root), l.cluster, true); }, carvable},
        {"every folder zeroed",
         [=](auto& b) {
             for (const std::uint32_t c : {l.root, dcim, camera, docs, notes_folder}) fill(b, l.at(c), l.cluster, false);
         },
         carvable},
        {"cut in half", [](auto& b) { b.resize(b.size() / 2); }, everything},
        {"cut after the metadata", [l](auto& b) { b.resize(l.data + l.cluster); }, nothing},
        {"cut to one sector", [](auto& b) { b.resize(512); }, nothing},
        {"root chain loops on itself", [=](auto& b) { table(b, l.root, l.root); }, everything},
        {"every folder chained back to the root",
         [=](auto& b) {
             for (const std::uint32_t c : {dcim, camera, docs, notes_folder}) table(b, c, l.root);
         },
         everything},
        {"a folder lists itself", [=](auto& b) { set_fat_cluster(b, fat_record(b, l, docs, "NOTES      "), docs); }, carvable},
        {"a folder lists the root", [=](auto& b) { set_fat_cluster(b, fat_record(b, l, dcim, "100CANON   "), l.root); },
         report | notes_named | notes},
        {"deleted size 4 GiB - 1",
         [=](auto& b) {
             test::put_le(b,
                          fat_record(b, l, notes_folder,
                                     "\xE5"
                                     "EETIN~1TXT")
                              + 28,
                          0xFFFFFFFF, 4);
         },
         carvable},
        {"deleted file starts at cluster 0x0FFFFFFF",
         [=](auto& b) {
             set_fat_cluster(b,
                             fat_record(b, l, notes_folder,
                                        "\xE5"
                                        "EETIN~1TXT"),
                             0x0FFFFFFF);
         },
         carvable},
        {"no sectors per cluster", [](auto& b) { b[13] = 0; }, carvable},
        {"128 sectors of 4096 bytes per cluster",
         [](auto& b) {
             b[13] = 128;
             test::put_le(b, 11, 4096, 2);
         },
         nothing},
        // Taken at its word: the data area starts past every file, and what
        // lies before it is neither swept nor carved.
        {"65535 reserved sectors", [](auto& b) { test::put_le(b, 14, 0xFFFF, 2); }, nothing},
        {"table of 2^32 - 1 sectors", [](auto& b) { test::put_le(b, 36, 0xFFFFFFFF, 4); }, carvable},
        {"volume far beyond the image", [](auto& b) { test::put_le(b, 32, 0xFFFFFFFF, 4); }, everything},
        {"root at cluster 0x0FFFFFFF", [](auto& b) { test::put_le(b, 44, 0x0FFFFFFF, 4); }, carvable},
    };
}

std::vector<Damage> exfat_damages(const std::vector<std::uint8_t>& base)
{
    const ExFatLayout l{base};
    const std::uint32_t bitmap = l.special(base, 0x81).first;
    const std::uint64_t bitmap_bytes = l.special(base, 0x81).second;
    const std::uint32_t upcase = l.special(base, 0x82).first;
    const std::uint64_t upcase_bytes = l.special(base, 0x82).second;
    const std::uint32_t dcim = exfat_folder(base, l, l.root, "DCIM");
    const std::uint32_t docs = exfat_folder(base, l, l.root, "docs");
    const std::uint32_t notes_folder = exfat_folder(base, l, docs, "notes");
    const auto edit_set = [l](std::uint32_t folder, std::string name,
                              std::function<void(std::vector<std::uint8_t>&, std::size_t)> edit) {
        return [=](std::vector<std::uint8_t>& b) {
            const std::size_t set = exfat_set(b, l, folder, name);
            edit(b, set);
            reseal(b, set);
        };
    };
    const auto readme = [&](std::function<void(std::vector<std::uint8_t>&, std::size_t)> edit) {
        return edit_set(notes_folder, "meeting notes.txt", std::move(edit));
    };
    return {
        {"boot sector zeroed", [](auto& b) { fill(b, 0, 512, false); }, carvable, true},
        {"boot sector random", [](auto& b) { fill(b, 0, 512, true); }, carvable},
        {"boot regions zeroed", [](auto& b) { fill(b, 0, 24 * 512, false); }, carvable},
        {"FAT zeroed", [l](auto& b) { fill(b, l.fat, l.fat_bytes, false); }, everything, true},
        {"FAT random", [l](auto& b) { fill(b, l.fat, l.fat_bytes, true); }, nothing},
        {"allocation bitmap zeroed", [=](auto& b) { fill(b, l.at(bitmap), bitmap_bytes, false); }, everything},
        {"allocation bitmap random", [=](auto& b) { fill(b, l.at(bitmap), bitmap_bytes, true); }, nothing},
        {"up-case table zeroed", [=](auto& b) { fill(b, l.at(upcase), upcase_bytes, false); }, everything},
        {"root directory zeroed", [l](auto& b) { fill(b, l.at(l.root), l.cluster, false); }, carvable, true},
        {"root directory random", [l](auto& b) { fill(b, l.at(l.root), l.cluster, true); }, carvable},
        {"cut in half", [](auto& b) { b.resize(b.size() / 2); }, everything},
        {"cut after the metadata", [l](auto& b) { b.resize(l.at(l.root) + l.cluster); }, nothing},
        {"cut to one sector", [](auto& b) { b.resize(512); }, nothing},
        {"root chain loops on itself", [l](auto& b) { test::put_le(b, l.fat + 4 * l.root, l.root, 4); }, everything},
        {"a folder lists itself",
         edit_set(docs, "notes", [docs](auto& b, std::size_t s) { test::put_le(b, s + 32 + 0x14, docs, 4); }), carvable},
        {"a folder lists the root",
         edit_set(dcim, "100CANON", [l](auto& b, std::size_t s) { test::put_le(b, s + 32 + 0x14, l.root, 4); }),
         report | notes_named | notes},
        {"deleted size 4 GiB - 1", readme([](auto& b, std::size_t s) { test::put_le(b, s + 32 + 0x18, 0xFFFFFFFF, 8); }),
         carvable},
        {"deleted size 2^64 - 1", readme([](auto& b, std::size_t s) { test::put_le(b, s + 32 + 0x18, UINT64_MAX, 8); }),
         carvable},
        {"name of 255 units", readme([](auto& b, std::size_t s) { b[s + 32 + 3] = 255; }), carvable},
        {"2^32 - 1 clusters", [](auto& b) { test::put_le(b, 0x5C, 0xFFFFFFFF, 4); }, everything},
        {"32 MiB clusters", [](auto& b) { b[0x6D] = 16; }, nothing},
        {"impossible cluster size",
         [](auto& b) {
             b[0x6C] = 12;
             b[0x6D] = 200;
         },
         carvable},
        {"FAT beyond the image", [](auto& b) { test::put_le(b, 0x50, 0xFFFFFFFF, 4); }, carvable},
        {"volume far beyond the image", [](auto& b) { test::put_le(b, 0x48, UINT64_MAX >> 1, 8); }, everything},
        {"root at cluster 0xFFFFFFFF", [](auto& b) { test::put_le(b, 0x60, 0xFFFFFFFF, 4); }, carvable},
    };
}

std::vector<Damage> ntfs_damages(const std::vector<std::uint8_t>& base)
{
    const NtfsLayout l{base};
    const std::uint64_t backup = l.sectors * 512;
    const std::size_t table = ntfs_attribute(base, l.mft, 0x80);
    const std::uint64_t table_bytes = le(base, table + 0x30, 8);
    const auto named = [l](const std::string& name, std::function<void(std::vector<std::uint8_t>&, std::size_t)> edit) {
        return [=](std::vector<std::uint8_t>& b) { edit(b, ntfs_record(b, l, name)); };
    };
    const auto parent_of = [](std::vector<std::uint8_t>& b, std::size_t record, std::size_t parent_record) {
        test::put_le(b, ntfs_parent_field(b, record), ntfs_number(b, parent_record) | (le(b, parent_record + 0x10, 2) << 48), 8);
    };
    return {
        {"boot sector zeroed", [](auto& b) { fill(b, 0, 512, false); }, carvable, true},
        {"boot sector random", [](auto& b) { fill(b, 0, 512, true); }, carvable},
        {"boot and backup boot sectors zeroed",
         [=](auto& b) {
             fill(b, 0, 512, false);
             fill(b, backup, 512, false);
         },
         carvable},
        {"file table's first 16 records zeroed", [=](auto& b) { fill(b, l.mft, 16 * l.record, false); }, everything, true},
        {"file table's first 16 records random", [=](auto& b) { fill(b, l.mft, 16 * l.record, true); }, everything},
        {"mirror zeroed", [=](auto& b) { fill(b, l.mirror, 4 * l.record, false); }, everything},
        {"file table head and mirror zeroed",
         [=](auto& b) {
             fill(b, l.mft, 16 * l.record, false);
             fill(b, l.mirror, 4 * l.record, false);
         },
         carvable},
        {"whole file table zeroed", [=](auto& b) { fill(b, l.mft, table_bytes, false); }, carvable, true},
        {"root folder's record zeroed", [=](auto& b) { fill(b, l.mft + 5 * l.record, l.record, false); }, everything},
        {"bitmap's record zeroed", [=](auto& b) { fill(b, l.mft + 6 * l.record, l.record, false); }, everything},
        {"cut in half", [](auto& b) { b.resize(b.size() / 2); }, nothing},
        {"cut after the file table", [=](auto& b) { b.resize(l.mft + table_bytes); }, nothing},
        {"cut to one sector", [](auto& b) { b.resize(512); }, nothing},
        {"a record is its own parent", named("notes", [=](auto& b, std::size_t r) { parent_of(b, r, r); }), carvable | notes},
        {"two folders are each other's parent",
         [=](auto& b) {
             const std::size_t notes_record = ntfs_record(b, l, "notes");
             const std::size_t docs_record = ntfs_record(b, l, "docs");
             parent_of(b, docs_record, notes_record);
         },
         carvable | notes},
        {"deleted size 2^62",
         named("meeting notes.txt",
               [](auto& b, std::size_t r) { test::put_le(b, ntfs_attribute(b, r, 0x80) + 0x30, 1ull << 62, 8); }),
         carvable},
        {"name of 255 units", named("meeting notes.txt", [](auto& b, std::size_t r) { b[ntfs_parent_field(b, r) + 0x40] = 255; }),
         carvable},
        {"no sectors per cluster", [](auto& b) { b[0x0D] = 0; }, carvable},
        {"sectors per cluster 2^-1", [](auto& b) { b[0x0D] = 0xFF; }, carvable},
        {"records of 2^128 bytes", [](auto& b) { b[0x40] = 0x80; }, carvable},
        {"volume far beyond the image", [](auto& b) { test::put_le(b, 0x28, UINT64_MAX >> 1, 8); }, everything},
        // Refused whatever the mirror holds, and carved.
        {"file table beyond the volume", [](auto& b) { test::put_le(b, 0x30, 1ull << 60, 8); }, carvable},
    };
}

std::vector<Damage> damages(Fs fs, const std::vector<std::uint8_t>& base)
{
    switch (fs) {
    case Fs::fat32: return fat32_damages(base);
    case Fs::exfat: return exfat_damages(base);
    case Fs::ntfs: break;
    }
    return ntfs_damages(base);
}

// Whether a found path is the wanted one; deleted FAT short names have lost
// their first character.
bool same_path(const std::string& found, const std::string& wanted)
{
    if (found.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const bool first = i == 0 || wanted[i - 1] == '/';
        if (found[i] != wanted[i] && !(first && found[i] == '_')) return false;
    }
    return true;
}

struct Scanned {
    std::vector<FoundFile> files;
    double seconds = 0;
};

Scanned scan_image(const std::string& path, bool may_fail = false)
{
    Scanned out;
    auto source = FileSource::open(path);
    if (!source.has_value()) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    const double start = cpu_seconds();
    auto files = scan_source(*source);
    out.seconds = cpu_seconds() - start;
    if (!files.has_value()) {
        if (!may_fail) ADD_FAILURE() << "scan failed: " << files.error().text();
        return out;
    }
    out.files = std::move(*files);
    return out;
}

// What a scan's results still hold of the samples.
unsigned kept(BlockSource& source, const std::vector<FoundFile>& files)
{
    const Samples& s = samples();
    unsigned found = 0;
    for (const FoundFile& f : files) {
        if (f.size != s.lost_photo.size() && f.size != s.pdf.size() && f.size != s.notes.size()) continue;
        test::VectorSink sink;
        if (!copy_out(source, f, sink).has_value()) continue;
        if (sink.data == s.lost_photo) found |= lost_photo;
        if (sink.data == s.pdf) found |= report;
        if (sink.data == s.notes) found |= notes | (f.path == "docs/notes/meeting notes.txt" ? unsigned{notes_named} : 0u);
    }
    return found;
}

std::string describe(unsigned keep)
{
    std::string out;
    if (keep & lost_photo) out += "photo ";
    if (keep & report) out += "pdf ";
    if (keep & notes_named) out += "notes-by-name ";
    if (keep & notes) out += "notes ";
    return out.empty() ? "nothing" : out;
}

// The bound a damaged volume's scan must end within: a generous multiple of
// the clean scan's time, with a floor for scans too short to measure well.
double bound(double clean, double floor = 2.0) { return std::max(20 * clean, clean + floor); }

class DamagedImage : public ::testing::TestWithParam<Fs> {};

TEST_P(DamagedImage, EveryDamageEndsInBoundLeavesTheImageAndKeepsWhatSurvives)
{
    const std::vector<std::uint8_t>& base = base_image(GetParam());
    ASSERT_FALSE(base.empty());
    TempDir dir;
    const std::string image = dir.file("card.img");

    // The clean volume: every sample comes back by its name, and its scan
    // time (the quicker of two) sets the bound.
    test::write_file(image, base);
    Scanned clean = scan_image(image);
    clean.seconds = std::min(clean.seconds, scan_image(image).seconds);
    {
        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        ASSERT_EQ(describe(kept(*source, clean.files)), describe(everything));
        const auto listed = [&](const std::string& path) {
            return std::any_of(clean.files.begin(), clean.files.end(),
                               [&](const FoundFile& f) { return same_path(f.path, path); });
        };
        for (const char* path : {"DCIM/100CANON/IMG_0002.JPG", "docs/report.pdf", "old/letter.txt"})
            EXPECT_TRUE(listed(path)) << path;
    }
    const double limit = bound(clean.seconds);
    std::printf("[ figures  ] %s clean scan %.3f s of processor time; bound %.3f s\n", fs_name(GetParam()).c_str(), clean.seconds,
                limit);

    for (const Damage& damage : damages(GetParam(), base)) {
        SCOPED_TRACE(damage.name);
        std::vector<std::uint8_t> bytes = base;
        damage.apply(bytes);
        test::write_file(image, bytes);
        const std::string before = sha256(image);

        const Scanned scanned = scan_image(image);
        EXPECT_LE(scanned.seconds, limit);
        for (const FoundFile& f : scanned.files) EXPECT_FALSE(f.path.empty());
        auto source = FileSource::open(image);
        ASSERT_TRUE(source.has_value());
        const unsigned found = kept(*source, scanned.files);
        EXPECT_EQ(describe(found & damage.keep), describe(damage.keep)) << "found " << describe(found);
        if (damage.save) {
            TempDir out;
            for (const FoundFile& f : scanned.files) {
                const auto saved = save_under(*source, f, out.path().string());
                EXPECT_TRUE(saved.has_value()) << f.path << ": " << saved.error().text();
            }
        }
        EXPECT_EQ(sha256(image), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamagedImage, ::testing::Values(Fs::fat32, Fs::exfat, Fs::ntfs),
                         [](const auto& info) { return fs_name(info.param); });

// Where a found file's bytes lie: the whole span of its first and last extents.
std::pair<std::uint64_t, std::uint64_t> span_of(const std::vector<FoundFile>& files, const std::string& path)
{
    for (const FoundFile& f : files) {
        if (!same_path(f.path, path) || f.extents.empty()) continue;
        std::uint64_t from = UINT64_MAX;
        std::uint64_t to = 0;
        for (const Extent& e : f.extents) {
            if (e.offset == Extent::no_data) continue;
            from = std::min(from, e.offset);
            to = std::max(to, e.offset + e.length);
        }
        return {from, to};
    }
    ADD_FAILURE() << "not found: " << path;
    return {0, 0};
}

// The metadata a card's scanner leans on: the tables (FAT32, exFAT) or the
// file table and its mirror (NTFS). The boot sector stays readable.
std::vector<test::FaultySource::Range> metadata(Fs fs, const std::vector<std::uint8_t>& b)
{
    switch (fs) {
    case Fs::fat32: {
        const FatLayout l{b};
        return {{l.fats, l.data}};
    }
    case Fs::exfat: {
        const ExFatLayout l{b};
        return {{l.fat, l.fat + l.fat_bytes}};
    }
    case Fs::ntfs: break;
    }
    const NtfsLayout l{b};
    const std::uint64_t table_bytes = le(b, ntfs_attribute(b, l.mft, 0x80) + 0x30, 8);
    return {{l.mft, l.mft + table_bytes}, {l.mirror, l.mirror + 4 * l.record}};
}

class FailingCard : public ::testing::TestWithParam<Fs> {};

TEST_P(FailingCard, ScanGoesPastUnreadableRangesAndFinishes)
{
    using Ranges = std::vector<test::FaultySource::Range>;
    const std::vector<std::uint8_t>& base = base_image(GetParam());
    ASSERT_FALSE(base.empty());
    TempDir dir;
    const std::string image = dir.file("card.img");
    test::write_file(image, base);
    const std::string before = sha256(image);
    auto file = FileSource::open(image);
    ASSERT_TRUE(file.has_value());

    test::FaultySource counting{*file};
    const auto clean = scan_source(counting);
    ASSERT_TRUE(clean.has_value());
    const std::uint64_t clean_reads = counting.reads;
    const auto photo = span_of(*clean, "DCIM/100CANON/IMG_0002.JPG");
    const auto pdf = span_of(*clean, "docs/report.pdf");
    const auto notes_span = span_of(*clean, "docs/notes/meeting notes.txt");
    const std::uint64_t data_end = std::max({photo.second, pdf.second, notes_span.second});

    // 24 sectors spread over the card, except over the PDF and the notes.
    Ranges scattered;
    for (std::uint64_t at = base.size() / 48 / 512 * 512; at < base.size(); at += base.size() / 24 / 512 * 512) {
        const bool spared = (at + 512 > pdf.first && at < pdf.second) || (at + 512 > notes_span.first && at < notes_span.second);
        if (!spared) scattered.push_back({at, at + 512});
    }
    const std::uint64_t middle = (photo.first + photo.second) / 2 / 512 * 512;
    // With its metadata unreadable the volume's scan fails and the volume is
    // carved, in chunks from its first byte; a chunk touching a failing range
    // yields nothing, so a file comes back only when every chunk it lies in
    // reads.
    const Ranges unreadable_metadata = metadata(GetParam(), base);
    const auto carved_back = [&](std::pair<std::uint64_t, std::uint64_t> span) {
        constexpr std::uint64_t chunk = 4 << 20;
        const std::uint64_t from = span.first / chunk * chunk;
        const std::uint64_t to = (span.second + chunk - 1) / chunk * chunk;
        return std::none_of(unreadable_metadata.begin(), unreadable_metadata.end(),
                            [&](const test::FaultySource::Range& r) { return r.first < to && r.second > from; });
    };
    const unsigned carved_metadata = (carved_back(photo) ? unsigned{lost_photo} : 0u)
                                   | (carved_back(pdf) ? unsigned{report} : 0u);
    struct Case {
        const char* name;
        Ranges bad;
        unsigned keep;
        bool carved = false;  // the volume is carved instead of scanned
    };
    const Case cases[] = {
        {"the metadata", unreadable_metadata, carved_metadata, true},
        {"the middle of the deleted photo", {{middle, middle + 4096}}, report | notes_named | notes},
        {"scattered sectors", scattered, report | notes_named | notes},
        {"everything after the deleted files", {{data_end, UINT64_MAX}}, everything},
        {"everything after the first quarter", {{base.size() / 4, UINT64_MAX}}, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FaultySource failing{*file, c.bad};
        const auto files = scan_source(failing);
        ASSERT_TRUE(files.has_value()) << files.error().text();
        const std::uint64_t reads = failing.reads;
        // No retry storm: besides the clean scan's reads, at most one pass
        // carving the card in 4 MiB chunks and one more try per failing range.
        EXPECT_LE(reads, clean_reads + (base.size() >> 22) + 2 + c.bad.size()) << "clean scan: " << clean_reads << " reads";
        EXPECT_GT(failing.failed, 0u);
        if (c.carved) {
            for (const FoundFile& f : *files) EXPECT_EQ(f.origin, Origin::carved) << f.path;
        }
        // What lies outside the failing ranges comes back whole, read through
        // the failing card.
        const unsigned found = kept(failing, *files);
        EXPECT_EQ(describe(found & c.keep), describe(c.keep)) << "found " << describe(found);
        std::printf("[ figures  ] %s, %s failing: %llu reads (clean %llu), %llu failed; found %s\n", fs_name(GetParam()).c_str(),
                    c.name, static_cast<unsigned long long>(reads), static_cast<unsigned long long>(clean_reads),
                    static_cast<unsigned long long>(failing.failed), describe(found).c_str());
    }
    EXPECT_EQ(sha256(image), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FailingCard, ::testing::Values(Fs::fat32, Fs::exfat, Fs::ntfs),
                         [](const auto& info) { return fs_name(info.param); });

// Damaged images made by others: corrupted exFAT volumes from the exFAT
// checker's tests, FAT12 and FAT16 volumes from the FAT checker's tests and
// the forensic test images, an NTFS volume later formatted over with another
// file system, and files that once crashed other readers, each taken as a
// whole disk. The bound follows from the scan rate of a clean raw image.
TEST(DamagedThirdPartyImages, ScansEndInBoundAndLeaveTheImage)
{
    const std::string testdata = QV_TESTDATA;
    TempDir dir;
    std::vector<std::string> images;
    const auto unpacked = [&](const std::string& folder) {
        std::filesystem::create_directories(dir.file(folder));
        return dir.file(folder);
    };
    for (const char* name :
         {"bad_bitmap", "bad_bitmap_size", "bad_dentries", "bad_dentries2", "bad_file_size", "bad_first_clu", "bad_num_chain",
          "bad_root", "bs_bad_csum", "de_bad_csum", "duplicate_clu", "duplicated_name", "file_invalid_clus", "invalid_name",
          "large_file_invalid_clus", "loop_chain", "rename_dot_entry", "unused-dentries"}) {
        const std::string to = unpacked(std::string("exfatprogs-") + name);
        run("tar -xJf '" + testdata + "/exfatprogs-fsck-tests/" + name + "/exfat.img.tar.xz' -C '" + to + "'");
        images.push_back(to + "/exfat.img");
    }
    // Of the FAT16 volumes of 250 MiB (mostly zeros, carved whole), the
    // one with a looping chain stands for the rest.
    for (const char* name :
         {"check-circular_chain", "check-fat12_first_cluster", "check-fat16_dos_cln_shut", "check-fat16_first_cluster"}) {
        images.push_back(dir.file(std::string(name) + ".img"));
        run("xxd -r '" + testdata + "/dosfstools-fsck-tests/" + name + ".fsck' " + images.back());
    }
    const std::string dftt = unpacked("dftt");
    for (const char* zip : {"2-kwsrch-fat", "5-fat-daylight", "6-undel-fat", "9-fat-label"}) {
        run("unzip -q -o -j '" + testdata + "/dftt-via-sleuthkit_test_data/" + zip + ".zip' '*.dd' -d '" + dftt + "'");
    }
    run("unzip -q -o -j '" + testdata + "/dftt-via-sleuthkit_test_data/10b-ntfs-autodetect.zip' '*/10-ntfs-part1.dd' -d '" + dftt
        + "'");
    for (const auto& entry : std::filesystem::directory_iterator(dftt)) images.push_back(entry.path().string());
    for (const char* folder : {"exiv2-test-data/poc", "image-gif-samples/robustness", "libpng-pngsuite-crashers/crashers"}) {
        for (const auto& entry : std::filesystem::directory_iterator(testdata + "/" + folder)) {
            images.push_back(dir.file("crasher-" + entry.path().filename().string()));
            std::filesystem::copy_file(entry.path(), images.back());
        }
    }

    // The reference: 16 MiB of random bytes, all carved, as a raw image is.
    const std::string reference = dir.file("reference.img");
    test::write_file(reference, test::random_bytes(16 << 20, 5));
    const double rate = std::min(scan_image(reference).seconds, scan_image(reference).seconds) / static_cast<double>(16 << 20);

    const std::vector<std::string> before = sha256_all(images);
    ASSERT_EQ(before.size(), images.size());
    std::pair<double, std::string> slowest{0, ""};
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        // Less than a sector holds no partition layout to read: refused, not carved.
        const double size = static_cast<double>(std::filesystem::file_size(image));
        const Scanned scanned = scan_image(image, size < 512);
        EXPECT_LE(scanned.seconds, bound(rate * size));
        slowest = std::max(slowest, {scanned.seconds, image});
        for (const FoundFile& f : scanned.files) EXPECT_FALSE(f.path.empty());
    }
    EXPECT_EQ(sha256_all(images), before);
    std::printf("[ figures  ] %zu images; the slowest scan took %.3f s of processor time: %s\n", images.size(), slowest.first,
                std::filesystem::path(slowest.second).filename().c_str());
}

// Crafted exFAT volumes where every step has its ceiling yet the steps could
// multiply: thousands of entry sets sharing one long chain, and thousands of
// orphaned folders claiming one long stretch. Each is scanned beside a volume
// of the same size whose sets each have one cluster of their own; the reads
// and the time must stay within a small multiple of that.
struct Measured {
    std::vector<FoundFile> files;
    std::uint64_t reads = 0;
    double seconds = 0;
};

// One scan of source: its files, the reads it made and its processor time.
Measured measure_scan(BlockSource& source)
{
    test::FaultySource counting{source};
    Measured out;
    const double start = cpu_seconds();
    auto files = scan_source(counting);
    out.seconds = cpu_seconds() - start;
    out.reads = counting.reads;
    if (files.has_value())
        out.files = std::move(*files);
    else
        ADD_FAILURE() << files.error().text();
    return out;
}

Measured measure(const test::ExFatImage& image)
{
    MemSource memory = image.build();
    return measure_scan(memory);
}

constexpr std::uint32_t crafted_clusters = 8192;  // 32 MiB of 4 KiB clusters
constexpr std::uint32_t long_stretch = 7900;

// Deleted files in the root, each either claiming the whole of one long chain
// or one cluster of it.
test::ExFatImage many_files_on_one_chain(bool shared)
{
    constexpr std::uint32_t sets = 4000;
    test::ExFatImage image{12, crafted_clusters};
    const std::uint32_t root_clusters = sets * 96 / 4096 + 2;
    image.chain(image.root(), root_clusters).use(image.root(), root_clusters);
    image.chain(200, long_stretch);
    for (std::uint32_t i = 0; i < sets; ++i) {
        const test::ExFatSet set =
            test::ExFatSet{"f" + std::to_string(i)}.at(200 + (shared ? 0 : i), shared ? long_stretch * 4096ull : 4096).gone();
        image.put(image.root(), 1 + 3 * i, set.bytes());
    }
    return image;
}

// Orphaned folders in free clusters no walk reaches, each either claiming
// one long contiguous stretch or one cluster, and an orphaned file inside
// the stretch.
test::ExFatImage many_orphan_folders(bool shared)
{
    constexpr std::uint32_t sets = 3000;
    test::ExFatImage image{12, crafted_clusters};
    for (std::uint32_t i = 0; i < sets; ++i) {
        const test::ExFatSet set = test::ExFatSet{"d" + std::to_string(i)}.directory().contiguous().gone().at(
            100 + (shared ? 0 : i), shared ? long_stretch * 4096ull : 4096);
        image.put(8100, 3 * i, set.bytes());
    }
    image.put(5000, 0, test::ExFatSet{"x.txt"}.at(5001, 10).gone().bytes());
    return image;
}

TEST(CraftedExFat, SharedChainsAndStretchesCostNoMoreThanTheirOwn)
{
    struct Case {
        const char* name;
        test::ExFatImage (*make)(bool);
        std::size_t files;
    };
    for (const Case& c : {Case{"many files on one chain", many_files_on_one_chain, 4000},
                          Case{"many orphaned folders on one stretch", many_orphan_folders, 1}}) {
        SCOPED_TRACE(c.name);
        const Measured own = measure(c.make(false));
        const Measured shared = measure(c.make(true));
        EXPECT_LE(shared.reads, 4 * own.reads + 256);
        // Processor time of a scan in memory hardly varies: a quarter second
        // over is far beyond noise, and well below the square's cost.
        EXPECT_LE(shared.seconds, bound(own.seconds, 0.25));
        EXPECT_EQ(shared.files.size(), c.files);
        EXPECT_EQ(own.files.size(), c.files);
        std::printf("[ figures  ] %s: %llu reads, %.3f s; each its own: %llu reads, %.3f s\n", c.name,
                    static_cast<unsigned long long>(shared.reads), shared.seconds, static_cast<unsigned long long>(own.reads),
                    own.seconds);
    }
    // The orphaned file still hangs below the first folder that claims its cluster.
    const Measured orphans = measure(many_orphan_folders(true));
    const auto it = std::find_if(orphans.files.begin(), orphans.files.end(),
                                 [](const FoundFile& f) { return f.path.ends_with("/x.txt"); });
    ASSERT_NE(it, orphans.files.end());
    EXPECT_EQ(it->path, "_orphan/cluster-8100/d0/x.txt");
}

// The same for FAT32: thousands of deleted records in one folder, each
// claiming one long free stretch, or one cluster of its own.
Measured measure_fat(bool shared)
{
    constexpr std::uint32_t records = 16000;
    constexpr std::uint32_t stretch = 60000;
    test::Fat32Image image{65536, 1};  // 32 MiB of 512-byte clusters
    std::vector<std::uint32_t> folder;
    for (std::uint32_t c = 3; c < 3 + records * 32 / 512 + 1; ++c) folder.push_back(c);
    image.chain(folder);
    image.records(2, 0, test::DirEntry("LOTS       ").folder().first_cluster(3).bytes());
    for (std::uint32_t i = 0; i < records; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "F%07uBIN", i);
        const auto record =
            test::DirEntry(name).deleted().first_cluster(2000 + (shared ? 0 : i)).size(shared ? stretch * 512 : 512);
        image.records(3 + i / 16, i % 16, record.bytes());
    }
    return measure_scan(image.source());
}

TEST(CraftedFat32, RecordsSharingAStretchCostNoMoreThanTheirOwn)
{
    const Measured own = measure_fat(false);
    const Measured shared = measure_fat(true);
    EXPECT_EQ(shared.files.size(), 16000u);
    EXPECT_EQ(own.files.size(), 16000u);
    EXPECT_LE(shared.reads, 4 * own.reads + 256);
    EXPECT_LE(shared.seconds, bound(own.seconds, 0.25));
    std::printf("[ figures  ] FAT32 records on one stretch: %llu reads, %.3f s; each its own: %llu reads, %.3f s\n",
                static_cast<unsigned long long>(shared.reads), shared.seconds, static_cast<unsigned long long>(own.reads),
                own.seconds);
}

}  // namespace
}  // namespace qv
