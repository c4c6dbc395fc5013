#include "found.h"

#include "ffi.h"
#include "text.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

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
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters that show nothing yet change how a name reads: the direction
// overrides and isolates (which can make "exe.txt" display as "txt.exe"),
// zero-width spaces and joiners, invisible operators, the byte-order mark,
// interlinear annotation marks, tag characters and the Hangul fillers, which
// look like blanks but are not white space.
bool is_invisible(char32_t c)
{
    return c == 0xAD || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x180E || (c >= 0x200B && c <= 0x200F)
        || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0x3164
        || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001
        || (c >= 0xE0020 && c <= 0xE007F);
}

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
        chars.push_back(is_control(c) || is_invisible(c) ? U'_' : c);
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
// Tries at making one missing folder before giving up: another process
// removing it again each time is the only way to need a second.
constexpr int max_make_attempts = 4;

// The first at most n bytes of text, cut before a character, never inside one.
std::string_view cut_to(std::string_view text, std::size_t n)
{
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// stem + suffix + extension in at most max_component_bytes, shortening the
// stem so that the extension (which says what the file is) and the number
// survive. An extension too long to leave any of the stem is cut with it.
std::string fitted_name(std::string_view stem, std::string_view suffix, std::string_view extension)
{
    const std::size_t room = max_component_bytes - suffix.size();
    std::string out;
    if (stem.size() + extension.size() <= room) {
        out.append(stem).append(suffix).append(extension);
        return out;
    }
    if (extension.size() < room) {
        const std::string_view kept = cut_to(stem, room - extension.size());
        if (!kept.empty()) {
            out.append(kept).append(suffix).append(extension);
            return out;
        }
    }
    std::string whole{stem};
    whole.append(extension);
    out.append(cut_to(whole, room)).append(suffix);
    return out;
}

std::string numbered(std::string_view stem, std::string_view extension, std::uint64_t counter)
{
    if (counter == 1) return fitted_name(stem, {}, extension);
    return fitted_name(stem, " (" + std::to_string(counter) + ")", extension);
}

// A folder's identity for the numbering memory: its device and inode.
std::string identity_of(const struct stat& st)
{
    std::string id(sizeof st.st_dev + sizeof st.st_ino, '\0');
    std::memcpy(id.data(), &st.st_dev, sizeof st.st_dev);
    std::memcpy(id.data() + sizeof st.st_dev, &st.st_ino, sizeof st.st_ino);
    return id;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return m_fd; }
    // Closes now and answers close's result: a full disk may only show here.
    int close() { return ::close(std::exchange(m_fd, -1)); }

private:
    void reset()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int m_fd;
};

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
            m_ends_in_hole = false;
            done += static_cast<std::size_t>(sent);
        }
        return {};
    }
    // A run with no stored data becomes a hole: the file system keeps no
    // blocks for it, and a sparse file stays as small on the destination as
    // it was on the disk.
    Status skip(std::size_t n, CopyBuffer&) override
    {
        QV_CHECK(flush());
        if (::lseek(m_fd, static_cast<off_t>(n), SEEK_CUR) < 0) return EngineError::os(errno);
        m_ends_in_hole = true;
        return {};
    }
    // Writes what is buffered and, after a trailing hole, sets the size: a
    // seek alone does not make the file longer.
    Status finish()
    {
        QV_CHECK(flush());
        if (!m_ends_in_hole) return {};
        const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
        if (end < 0) return EngineError::os(errno);
        while (::ftruncate(m_fd, end) != 0) {
            if (errno != EINTR) return EngineError::os(errno);
        }
        return {};
    }
    Status flush()
    {
        if (!m_buffer.empty()) m_ends_in_hole = false;
        const Status s = write_all(m_buffer);
        m_buffer.clear();
        return s;
    }

private:
    Status write_all(std::span<const std::uint8_t> bytes)
    {
        if (!bytes.empty()) m_ends_in_hole = false;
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
    bool m_ends_in_hole = false;
};

// The destination and its missing parents, by path: the user chose it, so
// links on the way to it are followed.
Status make_destination(const std::string& folder)
{
    for (std::size_t pos = 0; pos <= folder.size();) {
        const std::size_t slash = folder.find('/', pos);
        const std::size_t stop = slash == std::string::npos ? folder.size() : slash;
        if (stop > 0) {
            const std::string p = folder.substr(0, stop);
            if (::mkdir(p.c_str(), 0777) != 0) {
                const int e = errno;
                struct stat st {};
                if (e != EEXIST || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return EngineError::os(e);
            }
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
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

std::string found_folder_name(std::uint64_t number) { return "찾은 폴더 " + std::to_string(number); }

void append_files_json(std::string& out, std::span<const FoundFile> files, std::uint64_t first_index)
{
    // Room for every record at once: growing a listing of megabytes step by
    // step would copy it again at every step.
    std::size_t room = out.size() + 16;
    for (const FoundFile& f : files) room += f.path.size() + f.found_name.size() + 200;
    out.reserve(room);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FoundFile& f = files[i];
        if (i > 0) out += ',';
        out += "{\"index\":" + std::to_string(first_index + i);
        out += ",\"path\":" + json_string(f.path);
        out += ",\"size\":" + std::to_string(f.size);
        out += ",\"origin\":\"";
        out += origin_name(f.origin);
        out += "\",\"quality\":\"";
        out += quality_name(f.quality);
        out += "\",\"modified\":";
        if (f.modified)
            append_time(out, *f.modified);
        else
            out += "null";
        if (f.lost_volume) out += ",\"lostVolume\":true";
        if (!f.found_name.empty()) out += ",\"foundName\":" + json_string(f.found_name);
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
                QV_CHECK(sink.skip(n, buffer));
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

Result<std::size_t> read_content(BlockSource& source, const FoundFile& file, std::uint64_t offset, std::span<std::uint8_t> out)
{
    if (offset >= file.size) return std::size_t{0};
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), file.size - offset));
    std::size_t filled = 0;
    // start: where the current extent begins within the file.
    std::uint64_t start = 0;
    for (const Extent& extent : file.extents) {
        if (filled == wanted) break;
        const std::uint64_t end = start + std::min(extent.length, file.size - start);
        const std::uint64_t at = offset + filled;
        if (at < end) {
            const std::uint64_t into = at - start;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, wanted - filled));
            const std::span<std::uint8_t> piece = out.subspan(filled, n);
            if (extent.offset == Extent::no_data) {
                std::fill(piece.begin(), piece.end(), std::uint8_t{0});
            } else {
                const auto from = checked_add(extent.offset, into);
                if (!from) return unexpected_end();
                QV_CHECK(source.read_at(*from, piece));
            }
            filled += n;
        }
        start = end;
        if (start == file.size) break;
    }
    if (filled < wanted) return EngineError::message(ErrorKind::invalid_data, "extents shorter than file size");
    return filled;
}

struct Saver::Opened {
    Descriptor fd;
    std::string identity;
};

int Saver::open_below(int folder, const std::string& name, int flags, mode_t mode)
{
    // name is one component, so no symlink or ".." can be met on the way;
    // O_NOFOLLOW refuses a link in its place. Where the kernel has openat2
    // it is asked to refuse every link and every escape as well.
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!m_no_openat2) {
        open_how how{};
        how.flags = static_cast<decltype(how.flags)>(flags);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (;;) {
            const long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            const int e = errno;
            if (e == EINTR) continue;
            if (e == ENOSYS || e == E2BIG) m_no_openat2 = true;
            // A sandbox may refuse the call itself; openat then decides.
            else if (e != EPERM && e != EINVAL)
                return -1;
            break;
        }
    }
    for (;;) {
        const int fd = ::openat(folder, name.c_str(), flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

// The folder name below parent, made if missing. Whatever else holds the
// name (a file, a link, a device) makes the folder numbered, and every later
// file of that folder goes to the same numbered one.
Result<Saver::Opened> Saver::open_folder(const Opened& parent_folder, const std::string& name, std::string& shown)
{
    const int parent = parent_folder.fd.get();
    const std::string key = parent_folder.identity + name;
    const auto known = m_folder_number.find(key);
    std::uint64_t counter = known == m_folder_number.end() ? 1 : known->second;
    int made = 0;
    for (;;) {
        const std::string candidate = numbered(name, {}, counter);
        const int fd = open_below(parent, candidate, O_PATH | O_DIRECTORY, 0);
        if (fd >= 0) {
            Opened folder{Descriptor{fd}, {}};
            struct stat st {};
            if (::fstat(fd, &st) != 0) return EngineError::os(errno);
            if (S_ISDIR(st.st_mode)) {
                folder.identity = identity_of(st);
                if (counter > 1) m_folder_number[key] = counter;
                shown += '/';
                shown += candidate;
                return folder;
            }
            ++counter;
            continue;
        }
        const int e = errno;
        if (e == ENOENT && made < max_make_attempts) {
            ++made;
            if (::mkdirat(parent, candidate.c_str(), 0777) == 0 || errno == EEXIST) continue;
            return EngineError::os(errno);
        }
        if (e == ENOTDIR || e == ELOOP) {
            ++counter;
            made = 0;
            continue;
        }
        return EngineError::os(e);
    }
}

Result<std::string> Saver::save(BlockSource& source, const FoundFile& file, const std::string& destination)
{
    std::vector<std::string> parts = safe_components(file.path);
    std::string name = "unnamed";
    if (!parts.empty()) {
        name = std::move(parts.back());
        parts.pop_back();
    }

    Opened folder;
    for (int attempt = 0;; ++attempt) {
        const int fd = ::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            folder.fd = Descriptor{fd};
            break;
        }
        if (errno != ENOENT || attempt > 0) return EngineError::os(errno);
        QV_CHECK(make_destination(destination));
    }
    struct stat st {};
    if (::fstat(folder.fd.get(), &st) != 0) return EngineError::os(errno);
    folder.identity = identity_of(st);
    std::string shown = destination;
    for (const std::string& part : parts) {
        QV_TRY(Opened below, open_folder(folder, part, shown));
        folder = std::move(below);
    }

    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    const std::string_view stem = has_extension ? std::string_view(name).substr(0, dot) : std::string_view(name);
    const std::string_view extension = has_extension ? std::string_view(name).substr(dot) : std::string_view{};

    // Numbering goes on from where it stopped last time in this folder, so
    // the n-th file of one name costs one attempt, not n. The exclusive
    // create still guards against anything made meanwhile.
    const std::string key = folder.identity + name;
    const auto known = m_next_number.find(key);
    std::uint64_t counter = known == m_next_number.end() ? 1 : known->second;
    std::string candidate;
    Descriptor out;
    for (;; ++counter) {
        candidate = numbered(stem, extension, counter);
        ++m_names_tried;
        const int fd = open_below(folder.fd.get(), candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            out = Descriptor{fd};
            break;
        }
        if (errno != EEXIST) return EngineError::os(errno);
    }
    if (counter > 1 || known != m_next_number.end()) m_next_number[key] = counter + 1;

    FileSink sink{out.get()};
    Status copied = copy_out(source, file, sink);
    if (copied.has_value()) copied = sink.finish();
    if (out.close() != 0 && copied.has_value()) copied = EngineError::os(errno);
    if (!copied.has_value()) {
        ::unlinkat(folder.fd.get(), candidate.c_str(), 0);
        return copied.error();
    }
    shown += '/';
    shown += candidate;
    return shown;
}

Result<std::string> save_under(BlockSource& source, const FoundFile& file, const std::string& folder)
{
    Saver saver;
    return saver.save(source, file, folder);
}

}  // namespace qv
