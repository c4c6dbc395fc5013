// Found files: the one record that every scanner and the carver produce, the
// listing document written from them, and the writer that copies them out.
#pragma once

#include "device.h"

#include <sys/types.h>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

struct Extent {
    // An offset with all bits set marks a run with no stored data: it reads as zeros.
    static constexpr std::uint64_t no_data = UINT64_MAX;
    std::uint64_t offset = 0;  // from the start of the whole source, not the volume
    std::uint64_t length = 0;
    bool operator==(const Extent&) const = default;
};

struct StoredTime {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::optional<std::int16_t> utc_offset_minutes;  // absent: local time without a zone

    // The 16-bit date and time words of FAT and exFAT entries; absent when a
    // field is out of range. 31 February is accepted.
    static std::optional<StoredTime> from_dos(std::uint16_t date, std::uint16_t time);
    bool operator==(const StoredTime&) const = default;
};

enum class Origin {
    deleted,
    orphaned,
    carved
};
enum class Quality {
    good,
    overwritten,
    uncertain,
    damaged
};

const char* origin_name(Origin origin);
const char* quality_name(Quality quality);

struct FoundFile {
    std::string path;  // relative, "/"-separated, never empty
    std::uint64_t size = 0;
    std::vector<Extent> extents;  // in file order; may be longer than size (whole clusters)
    std::optional<StoredTime> modified;
    Origin origin = Origin::deleted;
    Quality quality = Quality::good;
    // A file still in use on a volume no table names any more: the whole
    // volume was lost, so its live files are found as well.
    bool lost_volume = false;
    // The file's name as found on disk when the last component of path is a
    // guess (a deleted short name's lost first letter put back); empty otherwise.
    std::string found_name;
};

// The name given to a folder that was found without its own record but whose
// parent is known (number: its first cluster or file record), so that it is
// listed in place and the user can tell it was found: "찾은 폴더 3722".
std::string found_folder_name(std::uint64_t number);

// The comma-joined file objects, numbered from 0 in list order.
std::string files_json(const std::vector<FoundFile>& files);
// The same, added to the end of out, numbered from first_index.
void append_files_json(std::string& out, std::span<const FoundFile> files, std::uint64_t first_index = 0);

// Recovery writer.

// The cleaned, non-empty components of a found file's path: control and
// invisible format characters become "_", white space is trimmed, "", "."
// and ".." are dropped. Components are not yet shortened.
std::vector<std::string> safe_components(std::string_view path);

// A copy's buffer, made the first time it is needed: a copy that goes from
// disk to file inside the kernel never needs it.
class CopyBuffer {
public:
    explicit CopyBuffer(std::size_t size) : m_size(size) {}
    std::size_t size() const { return m_size; }
    // The first n (at most size()) bytes, uncleared.
    std::span<std::uint8_t> first(std::size_t n)
    {
        if (!m_bytes) m_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(m_size);
        return {m_bytes.get(), std::min(n, m_size)};
    }

private:
    std::size_t m_size;
    std::unique_ptr<std::uint8_t[]> m_bytes;
};

// Anything that takes the copied bytes.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write(std::span<const std::uint8_t> bytes) = 0;
    // The n bytes at offset of the source, carried through scratch; a sink
    // that can take them by a shorter road does, and never needs scratch.
    virtual Status write_from(BlockSource& source, std::uint64_t offset, std::size_t n, CopyBuffer& scratch)
    {
        const std::span<std::uint8_t> piece = scratch.first(n);
        QV_CHECK(source.read_at(offset, piece));
        return write(piece);
    }
    // n zero bytes from a run with no stored data; a sink that can leave a
    // hole instead of writing them does.
    virtual Status skip(std::size_t n, CopyBuffer& scratch)
    {
        const std::span<std::uint8_t> piece = scratch.first(n);
        std::fill(piece.begin(), piece.end(), std::uint8_t{0});
        return write(piece);
    }
};

// Writes exactly file.size bytes of the file's content into sink.
Status copy_out(BlockSource& source, const FoundFile& file, ByteSink& sink);

// Fills out with the file's content from offset (within the file) on, as
// copy_out would write it, and answers how many bytes that took: fewer than
// out.size() only at the end of the file, none at or past it.
Result<std::size_t> read_content(BlockSource& source, const FoundFile& file, std::uint64_t offset, std::span<std::uint8_t> out);

// Every path component the writer makes is at most this many bytes, the
// limit of the common Linux file systems.
constexpr std::size_t max_component_bytes = 255;

// Copies found files below a destination folder at their cleaned paths.
// The destination itself is opened as given (links in it are the user's);
// everything below it is reached one component at a time from the folder
// above, never through a symbolic link, so a link planted inside the
// destination cannot redirect a write. A name that is taken, by anything,
// is numbered, and a saver remembers per folder and name the next number to
// try, so that saving thousands of files of one name stays one attempt each.
class Saver {
public:
    // try_openat2 false stands for a kernel without openat2: each
    // component is then opened with O_NOFOLLOW alone.
    explicit Saver(bool try_openat2 = true) : m_no_openat2(!try_openat2) {}
    // Answers the path written. A failed copy leaves no file behind.
    Result<std::string> save(BlockSource& source, const FoundFile& file, const std::string& destination);
    // How many names were tried for files so far: a measure for tests that
    // numbering stays constant per file.
    std::uint64_t names_tried() const { return m_names_tried; }

private:
    struct Opened;
    Result<Opened> open_folder(const Opened& parent, const std::string& name, std::string& shown);
    int open_below(int folder, const std::string& name, int flags, mode_t mode);

    // Keyed by the folder's device and inode followed by the name as recorded.
    std::unordered_map<std::string, std::uint64_t> m_next_number;  // files
    std::unordered_map<std::string, std::uint64_t> m_folder_number;  // folders made under a numbered name
    std::uint64_t m_names_tried = 0;
    bool m_no_openat2 = false;
};

// One save with a fresh saver: numbering starts from trying the name itself.
Result<std::string> save_under(BlockSource& source, const FoundFile& file, const std::string& folder);

}  // namespace qv
