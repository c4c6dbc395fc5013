// Block sources: the one read-only view of a disk that every part of the
// engine reads through, the engine's error value, and the small helpers for
// reading on-disk numbers safely.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

enum class ErrorKind {
    os,  // an operating-system error number
    unexpected_end,  // "unexpected end of file"
    invalid_data,  // "invalid data"; also every message about a malformed structure
    interrupted,  // "operation interrupted": the scan was cancelled
    unsupported,  // "unsupported": no scanner for a volume
    other,  // fixed messages of the C interface ("invalid descriptor", ...)
};

class EngineError {
public:
    static EngineError os(int number);
    static EngineError kind(ErrorKind kind) { return EngineError{kind, 0, {}, false}; }
    static EngineError message(ErrorKind kind, std::string text) { return EngineError{kind, 0, std::move(text), true}; }

    ErrorKind error_kind() const { return m_kind; }
    int os_number() const { return m_os; }
    // The text used verbatim in failure documents.
    std::string text() const;

private:
    EngineError(ErrorKind kind, int os, std::string message, bool has_message)
        : m_kind(kind), m_os(os), m_message(std::move(message)), m_has_message(has_message)
    {
    }
    ErrorKind m_kind;
    int m_os;
    std::string m_message;
    bool m_has_message;
};

inline EngineError invalid_data(std::string text) { return EngineError::message(ErrorKind::invalid_data, std::move(text)); }
inline EngineError unexpected_end() { return EngineError::kind(ErrorKind::unexpected_end); }

// A value or an EngineError, with std::expected's member names. There is
// deliberately no operator bool: call has_value().
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(EngineError error) : m_v(std::in_place_index<1>, std::move(error)) {}
    bool has_value() const { return m_v.index() == 0; }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const EngineError& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, EngineError> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(EngineError error) : m_error(std::move(error)) {}
    bool has_value() const { return !m_error.has_value(); }
    const EngineError& error() const { return *m_error; }

private:
    std::optional<EngineError> m_error;
};

using Status = Result<void>;

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// QV_TRY(const Sector boot, source.read_sector(lba)); returns the error from
// the enclosing function when the expression fails.
#define QV_TRY(declaration, expression)                                                         \
    auto QV_CONCAT(qv_try_, __LINE__) = (expression);                                           \
    if (!QV_CONCAT(qv_try_, __LINE__).has_value()) return QV_CONCAT(qv_try_, __LINE__).error(); \
    declaration = std::move(*QV_CONCAT(qv_try_, __LINE__))

// QV_CHECK(source.read_at(offset, buffer)); for expressions giving a Status.
#define QV_CHECK(expression)                                              \
    do {                                                                  \
        auto qv_check_status = (expression);                              \
        if (!qv_check_status.has_value()) return qv_check_status.error(); \
    } while (false)

constexpr std::uint64_t sector_size = 512;
using Sector = std::array<std::uint8_t, sector_size>;

// Read-only, random access to a whole disk or image, addressed in bytes.
// Sector numbers always count 512-byte units, whatever the device's block size.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual std::uint64_t size() const = 0;
    // Success only after exactly out.size() bytes were stored.
    virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    Result<Sector> read_sector(std::uint64_t lba);
};

// A disk device or image file on a descriptor it owns.
class FileSource final : public BlockSource {
public:
    // Takes ownership of fd; on error fd is closed before returning.
    static Result<FileSource> from_file(int fd);
    static Result<FileSource> open(const std::string& path);
    // Works on a close-on-exec duplicate; fd stays the caller's.
    static Result<FileSource> from_borrowed_fd(int fd);

    FileSource(FileSource&& other) noexcept;
    FileSource& operator=(FileSource&& other) noexcept;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() override;

    std::uint64_t size() const override { return m_size; }
    std::uint64_t block() const { return m_block; }
    int descriptor() const { return m_fd; }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    FileSource(std::uint64_t size, std::uint64_t block, int fd) : m_size(size), m_block(block), m_fd(fd) {}
    std::uint64_t m_size;
    std::uint64_t m_block;
    int m_fd;
};

// Bytes in memory: tests and in-memory images.
class MemSource final : public BlockSource {
public:
    explicit MemSource(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    std::uint64_t size() const override { return m_bytes.size(); }
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// The buffer that a pass over a whole disk reads through, piece by piece.
// Copying gigabytes into 4 KiB pages costs an address translation miss on
// every page, and on virtual machines those are dear, so a large buffer is a
// mapping of its own that the kernel may back with 2 MiB pages. Its contents
// start as zeros.
class BulkBuffer {
public:
    explicit BulkBuffer(std::size_t size);
    ~BulkBuffer();
    BulkBuffer(const BulkBuffer&) = delete;
    BulkBuffer& operator=(const BulkBuffer&) = delete;

    std::size_t size() const { return m_size; }
    std::span<std::uint8_t> first(std::size_t n) { return {m_data, std::min(n, m_size)}; }
    std::span<std::uint8_t> span() { return {m_data, m_size}; }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    void* m_mapping = nullptr;
    std::size_t m_mapping_size = 0;
};

// Arithmetic on on-disk numbers: nothing from a disk is trusted not to overflow.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
constexpr bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads little- and big-endian fields by offset inside one block. A read past
// the end returns 0 and sets a sticky failure, so a record is read in
// straight lines and checked once with ok().
class LeReader {
public:
    explicit LeReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool ok() const { return m_ok; }
    std::size_t size() const { return m_bytes.size(); }
    std::uint8_t u8(std::size_t offset) { return fits(offset, 1) ? m_bytes[offset] : 0; }
    std::uint16_t u16(std::size_t offset) { return static_cast<std::uint16_t>(le(offset, 2)); }
    std::uint32_t u32(std::size_t offset) { return static_cast<std::uint32_t>(le(offset, 4)); }
    std::uint64_t u64(std::size_t offset) { return le(offset, 8); }
    std::uint16_t be16(std::size_t offset) { return static_cast<std::uint16_t>(be(offset, 2)); }
    std::uint32_t be32(std::size_t offset) { return static_cast<std::uint32_t>(be(offset, 4)); }
    std::uint64_t be64(std::size_t offset) { return be(offset, 8); }
    // The bytes [offset, offset + n), or an empty span (and failure) past the end.
    std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t n)
    {
        return fits(offset, n) ? m_bytes.subspan(offset, n) : std::span<const std::uint8_t>{};
    }

private:
    bool fits(std::size_t offset, std::size_t n)
    {
        if (offset <= m_bytes.size() && n <= m_bytes.size() - offset) return true;
        m_ok = false;
        return false;
    }
    std::uint64_t le(std::size_t offset, std::size_t n)
    {
        if (!fits(offset, n)) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{m_bytes[offset + i]} << (8 * i);
        return v;
    }
    std::uint64_t be(std::size_t offset, std::size_t n)
    {
        if (!fits(offset, n)) return 0;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | m_bytes[offset + i];
        return v;
    }
    std::span<const std::uint8_t> m_bytes;
    bool m_ok = true;
};

}  // namespace qv
