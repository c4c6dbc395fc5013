/*
 * Serves byte ranges from a device, an image file or a vector, where a read either fills the
 * caller's whole span or returns an error. A FileSource learns its size and block size once, while
 * it is built from a descriptor, and read_at relies on both to reject or widen a request before
 * pread_exact runs. Errors travel as EngineError values whose text is put together only when asked
 * for. BulkBuffer stands apart: it gets large zeroed memory from mmap or the heap and must release
 * it the same way.
 */
#include "device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace qv {

namespace {

// strerror_r comes in two shapes; both are handled so that the text is the
// system's own whichever the C library offers.
[[maybe_unused]] const char* pick_strerror(int result, const char* buffer) { return result == 0 ? buffer : "Unknown error"; }
// Overload resolution on strerror_r's return type picks the shape. The pointer form may return a
// string outside the buffer, so its result is used, not the buffer.
[[maybe_unused]] const char* pick_strerror(const char* result, const char*) { return result; }

std::string system_text(int number)
{
    char buffer[256] = {};
    return pick_strerror(strerror_r(number, buffer, sizeof buffer), buffer);
}

const char* kind_description(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::unexpected_end: return "unexpected end of file";
    case ErrorKind::invalid_data: return "invalid data";
    case ErrorKind::interrupted: return "operation interrupted";
    case ErrorKind::unsupported: return "unsupported";
    // text() answers os errors before it gets here.
    case ErrorKind::os:
    case ErrorKind::other: break;
    }
    return "other error";
}

// Positional reads only: no file offset is used or changed, so one
// descriptor can serve several readers.
Status pread_exact(int fd, std::uint64_t offset, std::span<std::uint8_t> out)
{
    // pread may return fewer bytes than asked, so each round continues after the bytes already
    // stored. An empty span succeeds without a system call.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return EngineError::os(errno);
        }
        // Zero with bytes still wanted means end of file, as when a file shrinks after its size
        // was recorded; without this return the loop would not end.
        if (n == 0) return EngineError::message(ErrorKind::unexpected_end, "failed to fill whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

EngineError EngineError::os(int number) { return EngineError{ErrorKind::os, number, {}, false}; }

std::string EngineError::text() const
{
    if (m_kind == ErrorKind::os) return system_text(m_os) + " (os error " + std::to_string(m_os) + ")";
    // The flag decides, not the string, so an empty message is kept as given.
    if (m_has_message) return m_message;
    return kind_description(m_kind);
}

Result<Sector> BlockSource::read_sector(std::uint64_t lba)
{
    Sector sector{};
    // Sector 2^55 times 512 is 2^64 and would wrap to offset 0; it is reported as past the end
    // instead.
    const auto offset = checked_mul(lba, sector_size);
    if (!offset) return unexpected_end();
    QV_CHECK(read_at(*offset, sector));
    return sector;
}

Result<FileSource> FileSource::from_file(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may change errno, so the cause is saved first.
        const int e = errno;
        ::close(fd);
        return EngineError::os(e);
    }
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        int block_size = 0;
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKSSZGET, &block_size) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            const int e = errno;
            ::close(fd);
            return EngineError::os(e);
        }
        // read_at divides by the block size, so zero must not get through.
        if (block_size <= 0 || !is_power_of_two(static_cast<std::uint64_t>(block_size))) {
            ::close(fd);
            return invalid_data("device reports an unusable block size");
        }
        // Linux answers the size in bytes; it must still be whole blocks.
        return FileSource{bytes, static_cast<std::uint64_t>(block_size), fd};
    }
    struct stat again {};
    if (::fstat(fd, &again) != 0) {
        const int e = errno;
        ::close(fd);
        return EngineError::os(e);
    }
    // A block size of 1 makes every offset aligned, so read_at reads image files straight into the
    // caller's span.
    return FileSource{static_cast<std::uint64_t>(again.st_size), 1, fd};
}

Result<FileSource> FileSource::open(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return EngineError::os(errno);
    return from_file(fd);
}

Result<FileSource> FileSource::from_borrowed_fd(int fd)
{
    // The duplicate shares its file offset with the caller's descriptor, which positional reads
    // leave alone.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return EngineError::os(errno);
    return from_file(dup);
}

FileSource::FileSource(FileSource&& other) noexcept
    : m_size(other.m_size), m_block(other.m_block), m_fd(std::exchange(other.m_fd, -1))
{
}

FileSource& FileSource::operator=(FileSource&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_size = other.m_size;
        m_block = other.m_block;
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileSource::~FileSource()
{
    if (m_fd >= 0) ::close(m_fd);
}

Status FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    const auto end = checked_add(offset, out.size());
    // The end may equal the size, so an empty read there succeeds.
    if (!end || *end > m_size) return unexpected_end();
    if (offset % m_block == 0 && *end % m_block == 0) return pread_exact(m_fd, offset, out);

    // Raw devices take only whole blocks: widen the request, then copy out.
    const std::uint64_t first = offset - offset % m_block;
    // With 4096-byte blocks, 512 bytes at 5000 end at 5512: first is 4096, last is 8192, and the
    // copy starts 904 bytes into the widened block.
    const std::uint64_t last = *end % m_block == 0 ? *end : *end - *end % m_block + m_block;
    std::vector<std::uint8_t> widened(last - first, 0);
    QV_CHECK(pread_exact(m_fd, first, widened));
    std::memcpy(out.data(), widened.data() + (offset - first), out.size());
    return {};
}

Status MemSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out)
{
    const auto end = checked_add(offset, out.size());
    if (!end || *end > m_bytes.size()) return unexpected_end();
    // An empty span or vector may have a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (!out.empty()) std::memcpy(out.data(), m_bytes.data() + offset, out.size());
    return {};
}

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Sanitizer builds keep every buffer on the heap, where overruns are caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool separate_mappings = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool separate_mappings = false;
#else
constexpr bool separate_mappings = true;
#endif
#else
constexpr bool separate_mappings = true;
#endif

}  // namespace

BulkBuffer::BulkBuffer(std::size_t size) : m_size(size)
{
    if (separate_mappings && size >= huge_page) {
        // Room to start on a 2 MiB boundary; the slack either side is given back.
        const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
        // For 5 MiB, rounded is 6 MiB and mapped 8 MiB. If the mapping starts 0.5 MiB past a
        // boundary, 1.5 MiB is unmapped in front and 0.5 MiB behind.
        const std::size_t mapped = rounded + huge_page;
        void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping != MAP_FAILED) {
            const auto start = reinterpret_cast<std::uintptr_t>(mapping);
            const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
            if (aligned > start) ::munmap(mapping, aligned - start);
            const std::size_t tail = mapped - (aligned - start) - rounded;
            if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + rounded), tail);
            // Only advice: without huge pages the buffer works the same.
            (void)::madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);
            m_mapping = reinterpret_cast<void*>(aligned);
            // munmap needs the rounded length, while m_size stays the size asked for.
            m_mapping_size = rounded;
            m_data = static_cast<std::uint8_t*>(m_mapping);
            return;
        }
    }
    // Small buffers and failed mappings end up here; the parentheses zero the bytes, as a fresh
    // anonymous mapping already is.
    m_data = new std::uint8_t[size]();
}

BulkBuffer::~BulkBuffer()
{
    // m_mapping is set only when mmap succeeded, so it tells which release matches.
    if (m_mapping != nullptr)
        ::munmap(m_mapping, m_mapping_size);
    else
        delete[] m_data;
}

}  // namespace qv
