#include "found.h"

#include "ffi.h"
#include "text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qv {

namespace {

void append_time(std::string& out, const StoredTime& t)
{
    out += "{\"year\":" + std::to_string(t.year);
    out += ",\"month\":" + std::to_string(t.month);
    out += ",\"day\":" + std::to_string(t.day);
    out += ",\"hour\":" + std::to_string(t.hour);
    out += ",\"minute\":" + std::to_string(t.minute);
    out += ",\"second\":" + std::to_string(t.second);
    out += ",\"utcOffsetMinutes\":";
    out += t.utc_offset_minutes ? std::to_string(*t.utc_offset_minutes) : "null";
    out += '}';
}

// Unicode White_Space.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string clean_piece(std::string_view piece)
{
    // Most pieces are plain ASCII with nothing to replace or trim.
    const auto plain = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!piece.empty() && plain(piece.front()) && plain(piece.back())
        && std::all_of(piece.begin(), piece.end(), [&](char c) { return c == ' ' || plain(c); })) {
        return std::string(piece);
    }
    std::u32string chars;
    for (std::size_t pos = 0; pos < piece.size();) {
        const char32_t c = next_scalar(piece, pos);
        chars.push_back(is_control(c) ? U'_' : c);
    }
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && is_white_space(chars[first])) ++first;
    while (last > first && is_white_space(chars[last - 1])) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) append_utf8(out, chars[i]);
    return out;
}

constexpr std::size_t read_piece = 1 << 20;
constexpr std::size_t write_buffer = 8192;
constexpr int max_numbered_name = 10000;

// Output buffered in 8192-byte blocks onto a descriptor.
class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : m_fd(fd) { m_buffer.reserve(write_buffer); }
    Status write(std::span<const std::uint8_t> bytes) override
    {
        while (!bytes.empty()) {
            if (m_buffer.empty() && bytes.size() >= write_buffer) {
                // A piece as large as the buffer goes straight out, its tail
                // too: copying it would gain nothing, and a file's last piece
                // then needs one write rather than two.
                return write_all(bytes);
            }
            const std::size_t take = std::min(write_buffer - m_buffer.size(), bytes.size());
            m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (m_buffer.size() == write_buffer) QV_CHECK(flush());
        }
        return {};
    }
    // From an image file or a disk the kernel moves the bytes itself: one
    // call and one copy in place of a read and a write, which matters when
    // a card holds tens of thousands of small files.
    Status write_from(BlockSource& source, std::uint64_t offset, std::size_t n, CopyBuffer& scratch) override
    {
        auto* file = dynamic_cast<FileSource*>(&source);
        if (file == nullptr || !m_buffer.empty()) return ByteSink::write_from(source, offset, n, scratch);
        const auto end = checked_add(offset, n);
        if (!end || *end > file->size()) return unexpected_end();
        for (std::size_t done = 0; done < n;) {
            off_t at = static_cast<off_t>(offset + done);
            const ssize_t sent = ::sendfile(m_fd, file->descriptor(), &at, n - done);
            if (sent < 0) {
                const int e = errno;
                if (e == EINTR) continue;
                // A descriptor the kernel cannot splice from is read the plain way.
                if (done == 0 && (e == EINVAL || e == ENOSYS)) return ByteSink::write_from(source, offset, n, scratch);
                return EngineError::os(e);
            }
            if (sent == 0) return EngineError::message(ErrorKind::unexpected_end, "failed to fill whole buffer");
            done += static_cast<std::size_t>(sent);
        }
        return {};
    }
    Status flush()
    {
        const Status s = write_all(m_buffer);
        m_buffer.clear();
        return s;
    }

private:
    Status write_all(std::span<const std::uint8_t> bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return EngineError::os(errno);
            }
            if (n == 0) return EngineError::os(EIO);
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
    int m_fd;
    std::vector<std::uint8_t> m_buffer;
};

// deepest is folder joined with parts.
Status make_folders(const std::string& folder, const std::vector<std::string>& parts, const std::string& deepest)
{
    std::string path = folder;
    // Usually only the deepest folder is missing: one call makes it.
    if (!parts.empty() && ::mkdir(deepest.c_str(), 0777) == 0) return {};
    // The destination itself may need creating too, from its first missing parent.
    std::vector<std::string> all;
    for (std::size_t pos = 0; pos <= path.size();) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t stop = slash == std::string::npos ? path.size() : slash;
        if (stop > 0) all.push_back(path.substr(0, stop));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    for (const std::string& part : parts) {
        path += '/';
        path += part;
        all.push_back(path);
    }
    for (const std::string& p : all) {
        if (::mkdir(p.c_str(), 0777) == 0) continue;
        const int e = errno;
        struct stat st {};
        if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return EngineError::os(e);
    }
    return {};
}

}  // namespace

std::optional<StoredTime> StoredTime::from_dos(std::uint16_t date, std::uint16_t time)
{
    StoredTime t;
    t.day = static_cast<std::uint8_t>(date & 0x1F);
    t.month = static_cast<std::uint8_t>((date >> 5) & 0x0F);
    t.year = static_cast<std::uint16_t>(1980 + (date >> 9));
    t.second = static_cast<std::uint8_t>((time & 0x1F) * 2);
    t.minute = static_cast<std::uint8_t>((time >> 5) & 0x3F);
    t.hour = static_cast<std::uint8_t>(time >> 11);
    if (t.month < 1 || t.month > 12 || t.day == 0 || t.hour >= 24 || t.minute >= 60 || t.second >= 60) {
        return std::nullopt;
    }
    return t;
}

const char* origin_name(Origin origin)
{
    switch (origin) {
    case Origin::deleted: return "deleted";
    case Origin::orphaned: return "orphaned";
    case Origin::carved: break;
    }
    return "carved";
}

const char* quality_name(Quality quality)
{
    switch (quality) {
    case Quality::good: return "good";
    case Quality::overwritten: return "overwritten";
    case Quality::uncertain: return "uncertain";
    case Quality::damaged: break;
    }
    return "damaged";
}

std::string files_json(const std::vector<FoundFile>& files)
{
    std::string out;
    append_files_json(out, files);
    return out;
}

void append_files_json(std::string& out, const std::vector<FoundFile>& files)
{
    // Room for every record at once: growing a listing of megabytes step by
    // step would copy it again at every step.
    std::size_t room = out.size() + 16;
    for (const FoundFile& f : files) room += f.path.size() + 200;
    out.reserve(room);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FoundFile& f = files[i];
        if (i > 0) out += ',';
        out += "{\"index\":" + std::to_string(i);
        out += ",\"path\":" + json_string(f.path);
        out += ",\"size\":" + std::to_string(f.size);
        out += ",\"origin\":\"";
        out += origin_name(f.origin);
        out += "\",\"quality\":\"";
        out += quality_name(f.quality);
        out += "\",\"modified\":";
        if (f.modified) append_time(out, *f.modified);
        else out += "null";
        out += '}';
    }
}

std::vector<std::string> safe_components(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
        std::string piece = clean_piece(path.substr(pos, stop - pos));
        if (!piece.empty() && piece != "." && piece != "..") parts.push_back(std::move(piece));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return parts;
}

Status copy_out(BlockSource& source, const FoundFile& file, ByteSink& sink)
{
    std::uint64_t remaining = file.size;
    if (remaining == 0) return {};
    // Every piece is filled (by a read or with zeros) before it is written,
    // so the buffer starts uncleared: clearing it cost as much as a copy.
    CopyBuffer buffer{static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, remaining))};
    for (const Extent& extent : file.extents) {
        const std::uint64_t take = std::min(remaining, extent.length);
        for (std::uint64_t taken = 0; taken < take;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), take - taken));
            if (extent.offset == Extent::no_data) {
                const std::span<std::uint8_t> piece = buffer.first(n);
                std::fill(piece.begin(), piece.end(), std::uint8_t{0});
                QV_CHECK(sink.write(piece));
            } else {
                const auto at = checked_add(extent.offset, taken);
                if (!at) return unexpected_end();
                QV_CHECK(sink.write_from(source, *at, n, buffer));
            }
            taken += n;
        }
        remaining -= take;
        if (remaining == 0) return {};
    }
    return EngineError::message(ErrorKind::invalid_data, "extents shorter than file size");
}

Result<std::string> save_under(BlockSource& source, const FoundFile& file, const std::string& folder)
{
    std::vector<std::string> parts = safe_components(file.path);
    std::string name = "unnamed";
    if (!parts.empty()) {
        name = std::move(parts.back());
        parts.pop_back();
    }
    std::string directory = folder;
    for (const std::string& part : parts) directory += '/' + part;

    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : std::string{};

    // Saving many files into the same folders finds them there already, so
    // the file is created first and its folders only when that says they
    // are missing: one call per file instead of a look at the folders too.
    bool folders_made = false;
    for (int counter = 1;; ++counter) {
        const std::string candidate = counter == 1 ? name : stem + " (" + std::to_string(counter) + ")" + extension;
        const std::string target = directory + '/' + candidate;
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int e = errno;
            if (e == EINTR || ((e == ENOENT || e == ENOTDIR) && !folders_made)) {
                if (e != EINTR) {
                    QV_CHECK(make_folders(folder, parts, directory));
                    folders_made = true;
                }
                --counter;
                continue;
            }
            if (e == EEXIST && counter < max_numbered_name) continue;
            return EngineError::os(e);
        }
        FileSink sink{fd};
        Status copied = copy_out(source, file, sink);
        if (copied.has_value()) copied = sink.flush();
        // A full disk may only show at close on some file systems.
        if (::close(fd) != 0 && copied.has_value()) copied = EngineError::os(errno);
        if (!copied.has_value()) {
            ::unlink(target.c_str());
            return copied.error();
        }
        return target;
    }
}

}  // namespace qv
