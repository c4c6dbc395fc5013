// Shared by the engine's tests: temporary folders, running the real tools
// that make file systems, and building small images in memory.
#pragma once

#include "device.h"
#include "found.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test {

// A folder removed with everything in it when the test ends.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Runs a shell command and answers its standard output; a failure fails the test.
inline std::string run(const std::string& command, bool must_succeed = true)
{
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (must_succeed && status != 0) ADD_FAILURE() << "command failed (" << status << "): " << command << "\n" << out;
    return out;
}

inline std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Little-endian stores for building on-disk structures by hand.
inline void put_le(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put_text(std::vector<std::uint8_t>& bytes, std::size_t offset, const std::string& text)
{
    std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// An image in memory: whole sectors, MBR entries and boot sectors.
class ImageBuilder {
public:
    explicit ImageBuilder(std::uint64_t size) : m_bytes(size, 0) {}
    ImageBuilder& mbr_entry(int slot, std::uint8_t type, std::uint32_t start, std::uint32_t count)
    {
        const std::size_t at = 446 + 16 * static_cast<std::size_t>(slot);
        m_bytes.at(at + 4) = type;
        put_le(m_bytes, at + 8, start, 4);
        put_le(m_bytes, at + 12, count, 4);
        return signature(0);
    }
    ImageBuilder& signature(std::uint64_t lba)
    {
        m_bytes.at(lba * 512 + 510) = 0x55;
        m_bytes.at(lba * 512 + 511) = 0xAA;
        return *this;
    }
    // A boot sector that announces a file system by its label; "FAT32" and
    // "FAT16" also get the jump byte.
    ImageBuilder& boot_label(std::uint64_t lba, const std::string& file_system)
    {
        const std::size_t at = lba * 512;
        if (file_system == "NTFS") put_text(m_bytes, at + 3, "NTFS    ");
        if (file_system == "exFAT") put_text(m_bytes, at + 3, "EXFAT   ");
        if (file_system == "FAT32") {
            m_bytes.at(at) = 0xEB;
            put_text(m_bytes, at + 82, "FAT32   ");
        }
        if (file_system == "FAT16") {
            m_bytes.at(at) = 0xEB;
            put_text(m_bytes, at + 54, "FAT16   ");
        }
        return signature(lba);
    }
    ImageBuilder& bytes_at(std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
    {
        std::copy(bytes.begin(), bytes.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return *this;
    }
    std::vector<std::uint8_t>& bytes() { return m_bytes; }
    MemSource build() const { return MemSource{m_bytes}; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// A source that fails every read touching [bad_from, bad_to), or any of a
// list of such ranges, and counts reads: a failing card, and proof of what
// was (not) read.
class FaultySource final : public BlockSource {
public:
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    FaultySource(BlockSource& inner, std::uint64_t bad_from = 0, std::uint64_t bad_to = 0)
        : m_inner(inner), m_bad{{bad_from, bad_to}}
    {
    }
    FaultySource(BlockSource& inner, std::vector<Range> bad) : m_inner(inner), m_bad(std::move(bad)) {}
    std::uint64_t size() const override { return m_inner.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        ++reads;
        bytes_read += out.size();
        for (const auto& [from, to] : m_bad) {
            if (offset < to && offset + out.size() > from) {
                ++failed;
                return EngineError::os(5);
            }
        }
        return m_inner.read_at(offset, out);
    }
    std::uint64_t reads = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes_read = 0;

private:
    BlockSource& m_inner;
    std::vector<Range> m_bad;
};

}  // namespace qv::test

namespace qv::test {

// A loop device over an image file, detached when the test ends. Needs root.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image, int sector_size = 512)
    {
        std::string out = run("losetup --find --show --sector-size " + std::to_string(sector_size) + " " + image);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        m_device = out;
    }
    ~LoopDevice()
    {
        if (!m_device.empty()) run("losetup -d " + m_device, false);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return m_device; }
    bool attached() const { return m_device.rfind("/dev/loop", 0) == 0; }

private:
    std::string m_device;
};

// An image mounted through a FUSE driver on a loop device; unmounted and
// detached when it goes away.
class FuseMount {
public:
    FuseMount(const std::string& image, const std::string& command, const std::string& folder) : m_loop(image), m_folder(folder)
    {
        std::filesystem::create_directories(folder);
        if (!m_loop.attached()) return;
        run(command + " " + m_loop.path() + " '" + folder + "'");
        m_mounted = run("mountpoint -q '" + folder + "' && echo yes", false).find("yes") != std::string::npos;
    }
    ~FuseMount() { unmount(); }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool mounted() const { return m_mounted; }
    std::string path(const std::string& relative) const { return m_folder + "/" + relative; }
    void unmount()
    {
        if (!m_mounted) return;
        m_mounted = false;
        // A new volume is busy for a moment while the system's services look
        // at it. Unmounting a block device's FUSE mount waits until the driver
        // has written everything; a lazy unmount would not, and the image
        // would be read while the driver still writes. So it is the last resort.
        for (int tries = 0; tries < 50; ++tries) {
            if (run("umount '" + m_folder + "'", false).find("busy") == std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        run("fusermount -u -z '" + m_folder + "'", false);
    }

private:
    LoopDevice m_loop;
    std::string m_folder;
    bool m_mounted = false;
};

}  // namespace qv::test

namespace qv::test {

// Collects what a copy writes.
class VectorSink final : public ByteSink {
public:
    Status write(std::span<const std::uint8_t> bytes) override
    {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t> data;
};

// A found file's content as saving would write it.
inline std::vector<std::uint8_t> content(BlockSource& source, const FoundFile& file)
{
    VectorSink sink;
    EXPECT_TRUE(copy_out(source, file, sink).has_value()) << file.path;
    return sink.data;
}

// A disk of any size that reads as zeros without holding the bytes, and
// counts what was asked of it.
class ZeroSource final : public BlockSource {
public:
    explicit ZeroSource(std::uint64_t size) : m_size(size) {}
    std::uint64_t size() const override { return m_size; }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override
    {
        ++reads;
        const auto end = checked_add(offset, out.size());
        if (!end || *end > m_size) return unexpected_end();
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return {};
    }
    std::uint64_t reads = 0;

private:
    std::uint64_t m_size;
};

}  // namespace qv::test
