// Volumes whose metadata claims far more than the volume holds, written to
// image files for the bounded-scan tests and the benchmark that measures
// them. Each also holds one real deleted file that a scan must still find.
#pragma once

#include "exfat_builders.h"
#include "fat_builders.h"
#include "ntfs_builders.h"
#include "support.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qv::test {

// Names of the real files, as the listing shows them.
constexpr const char* hostile_real_fat = "_EAL.TXT";  // deletion overwrote the first letter
constexpr const char* hostile_real_exfat = "real.txt";
constexpr const char* hostile_real_ntfs = "real.bin";

inline std::string eight_digits(std::uint32_t n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08u", n);
    return text;
}

// A 40 MiB FAT32 volume of 512-byte clusters with every other cluster in
// use. Its root lists the real file, then `claims` deleted records that
// each claim most of the free clusters from cluster 5 on; when lost_folders
// is set, every free cluster past the real file also holds 16 deleted records
// of a lost folder.
inline void write_hostile_fat(const std::string& path, std::uint32_t claims, bool lost_folders)
{
    constexpr std::uint32_t clusters = 80000;
    Fat32Image v{clusters, 1};
    for (std::uint32_t c = 4; c < clusters + 2; c += 2) v.used(c);
    const std::uint32_t root_clusters = (claims + 1) * 32 / 512 + 1;
    std::vector<std::uint32_t> root;
    for (std::uint32_t i = 0; i < root_clusters; ++i) root.push_back(2 + 2 * i);
    v.chain(root);
    const std::vector<std::uint8_t> real = random_bytes(400, 5);
    v.at(3, 0, real);
    std::vector<std::uint8_t> records =
        DirEntry{"REAL    TXT"}.deleted().first_cluster(3).size(400).dos_time(0x5A21, 0x6000).bytes();
    for (std::uint32_t i = 0; i < claims; ++i) {
        const auto e = DirEntry{eight_digits(i) + "BIN"}.deleted().first_cluster(5).size(15u << 20).bytes();
        records.insert(records.end(), e.begin(), e.end());
    }
    for (std::size_t at = 0, k = 0; at < records.size(); at += 512, ++k) {
        const std::size_t n = std::min<std::size_t>(512, records.size() - at);
        v.at(root[k], 0,
             std::vector<std::uint8_t>(records.begin() + static_cast<std::ptrdiff_t>(at),
                                       records.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
    if (lost_folders) {
        for (std::uint32_t c = 2 * root_clusters + 3; c < clusters + 2; c += 2) {
            std::vector<std::uint8_t> folder;
            for (std::uint32_t k = 0; k < 16; ++k) {
                const auto e = DirEntry{eight_digits(c * 16 + k) + "DAT"}.deleted().first_cluster(c).size(100).bytes();
                folder.insert(folder.end(), e.begin(), e.end());
            }
            v.at(c, 0, folder);
        }
    }
    std::vector<std::uint8_t> image(v.source().size());
    if (!v.source().read_at(0, image).has_value()) return;
    write_file(path, image);
}

// A 64 MiB NTFS volume of 16 KiB clusters (so that its allocation bitmap
// fits in one record) whose free space is filled with
// stray file records, each mapping 60 one-cluster runs spread
// over the whole volume and claiming 60 MiB. The file table holds the real
// deleted file.
inline void write_hostile_ntfs(const std::string& path)
{
    constexpr std::uint64_t cluster = 16384;
    constexpr std::uint64_t clusters = 4096;
    NtfsImage v{cluster, clusters};
    const std::vector<std::uint8_t> real = random_bytes(20000, 6);
    v.bitmap().put(v.cluster_offset(100), real);
    v.record(5, RecordBuilder{}.in_use().dir().file_name(5, 5, u"."))
        .record(30, RecordBuilder{}
                        .std_info(filetime(2024, 3, 4))
                        .file_name(5, 5, u"real.bin")
                        .nonresident_data(encode_runs({{100, 2}}), 0, 20000));
    const std::uint64_t first_free = 4 + v.mft_clusters() + 200;
    std::uint32_t number = 1000;
    for (std::uint64_t at = v.cluster_offset(first_free); at + 1024 <= clusters * cluster; at += 1024, ++number) {
        std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> runs;
        for (std::uint64_t k = 0; k < 60; ++k) runs.push_back({(number * 7 + k * 2) % (clusters - 1), 1});
        RecordBuilder stray;
        stray.number(number).file_name(5, 5, u"stray").nonresident_data(encode_runs(runs), 0, 60u << 20);
        v.put(at, stray.bytes());
    }
    write_file(path, v.bytes());
}

// An exFAT volume of 4 KiB clusters whose root holds the real deleted file
// and a folder of `entries` 32-byte entries, all of them deleted files
// claiming the same clusters.
inline void write_hostile_exfat(const std::string& path, std::uint32_t entries)
{
    const std::uint32_t folder_clusters = entries * 32 / 4096 + 1;
    const std::uint32_t clusters = folder_clusters + 4096;
    ExFatImage v{12, clusters};
    const std::uint32_t folder = v.root() + 1;
    v.chain(folder, folder_clusters).use(folder, folder_clusters);
    v.root_set(1, ExFatSet{"big"}.directory().at(folder, std::uint64_t{folder_clusters} * 4096).contiguous());
    const std::uint32_t real_cluster = folder + folder_clusters + 10;
    const std::vector<std::uint8_t> real = random_bytes(5000, 7);
    std::copy(real.begin(), real.end(), v.bytes().begin() + static_cast<std::ptrdiff_t>(v.offset(real_cluster)));
    v.root_set(4, ExFatSet{"real.txt"}.at(real_cluster, 5000).contiguous().gone());
    const std::uint32_t claimed = real_cluster + 20;
    for (std::uint32_t k = 0; 3 * (k + 1) <= entries; ++k) {
        v.put(folder, 3 * std::uint64_t{k}, ExFatSet{"f" + eight_digits(k)}.at(claimed, 1u << 20).contiguous().gone().bytes());
    }
    write_file(path, v.bytes());
}

}  // namespace qv::test
