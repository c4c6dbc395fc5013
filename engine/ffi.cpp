/*
 * Exposes scanning, listing, saving and reading to a C caller, with JSON text or plain numbers as
 * answers. A scan call yields a session that owns the files found and the opened source, and the
 * later calls work from that session until it is freed. A control made beforehand can be handed to
 * the scan so that other threads may take early results, pause or cancel. The entry points that
 * can throw catch everything, because no exception may cross into C.
 */
#include "qv_engine.h"

#include "ffi.h"
#include "scan.h"
#include "text.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>

namespace qv {

// The loop has no step of its own: the ASCII branch moves pos by one byte, and next_scalar moves
// it past whatever it decoded.
std::string json_string(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const std::uint8_t b = static_cast<std::uint8_t>(text[pos]);
        if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
            // Plain ASCII is by far the common case.
            out += static_cast<char>(b);
            ++pos;
            continue;
        }
        const char32_t c = next_scalar(text, pos);
        switch (c) {
        case U'\t': out += "\\t"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                append_utf8(out, c);
            }
        }
    }
    out += '"';
    return out;
}

std::string error_json(std::string_view message) { return "{\"ok\":false,\"error\":" + json_string(message) + "}"; }

std::string layout_json(const std::vector<Volume>& volumes)
{
    std::string out;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const Volume& v = volumes[i];
        if (i > 0) out += ',';
        out += "{\"index\":" + std::to_string(v.index);
        out += ",\"startLba\":" + std::to_string(v.start_lba);
        out += ",\"sectorCount\":" + std::to_string(v.sector_count);
        out += ",\"fileSystem\":\"";
        // This name and the scheme's go in unescaped, so both functions must return text free of
        // quotes, backslashes and control characters.
        out += file_system_name(v.file_system);
        // Added after the original keys: the table that described the volume.
        out += "\",\"scheme\":\"";
        out += scheme_name(v.scheme);
        // Equals startLba unless the volume carries a backup boot sector position, which then
        // takes its place.
        out += "\",\"bootLba\":" + std::to_string(v.backup_boot_lba.value_or(v.start_lba));
        out += "}";
    }
    return out;
}

}  // namespace qv

// The record behind a handle. Exactly one outcome holds: failed (error set, no
// source), cancelled (source kept, no files), or finished.
struct QvSession {
    std::vector<qv::FoundFile> files;
    std::vector<qv::VolumeNote> notes;
    std::optional<std::string> error;
    // Kept after the scan because saving and previewing read the content from it again. Without it
    // both calls refuse.
    std::optional<qv::FileSource> source;
    bool cancelled = false;
    std::uint64_t unreadable = 0;
    qv::Saver saver;  // remembers numbering between saves of this session
};

// Shared by the scanning thread and the host's: the ScanControl synchronises itself.
struct QvScanControl {
    qv::ScanControl control;
};

namespace {

// Documents leave the engine as malloc'd C strings; a NUL inside (which the
// escaping makes impossible) would truncate silently, so it answers null.
char* to_c_string(const std::string& document)
{
    if (std::memchr(document.data(), '\0', document.size()) != nullptr) return nullptr;
    // The extra byte takes the terminator, which c_str() supplies and memcpy copies along. It has
    // to be malloc, since qv_string_free releases the text with free.
    char* out = static_cast<char*>(std::malloc(document.size() + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, document.c_str(), document.size() + 1);
    return out;
}

char* error_document(std::string_view message) { return to_c_string(qv::error_json(message)); }

// Carries a failure that left no usable scan. The caller gets a normal handle, learns the message
// from qv_session_files and must still free it.
QvSession* failed_session(std::string message)
{
    auto* s = new QvSession;
    s->error = std::move(message);
    return s;
}

std::string probe(int32_t fd)
{
    if (fd < 0) return qv::error_json("invalid descriptor");
    auto source = qv::FileSource::from_borrowed_fd(fd);
    if (!source.has_value()) return qv::error_json(source.error().text());
    const auto layout = qv::read_layout(*source);
    if (!layout.has_value()) return qv::error_json(layout.error().text());
    return "{\"ok\":true,\"size\":" + std::to_string(source->size()) + ",\"scheme\":\"" + qv::scheme_name(layout->scheme)
         + "\",\"volumes\":[" + qv::layout_json(layout->volumes) + "]}";
}

}  // namespace

extern "C" {

const char* qv_engine_version(void) { return "0.1.0"; }

char* qv_probe_fd(int32_t fd)
{
    try {
        return to_c_string(probe(fd));
    } catch (...) {
        return error_document("internal error");
    }
}

QvSession* qv_scan_fd(int32_t fd, qv_progress_fn progress, void* user_data)
{
    return qv_scan_fd_controlled(fd, progress, user_data, nullptr);
}

// Failures come back as a session holding an error. Null is returned only when even that session
// could not be made.
QvSession* qv_scan_fd_controlled(int32_t fd, qv_progress_fn progress, void* user_data, QvScanControl* control)
{
    try {
        if (fd < 0) return failed_session("invalid descriptor");
        auto opened = qv::FileSource::from_borrowed_fd(fd);
        if (!opened.has_value()) return failed_session(opened.error().text());
        auto session = std::make_unique<QvSession>();
        // Moved into the session before scanning, so that the source outlives this call for
        // qv_session_save and qv_session_read.
        session->source.emplace(std::move(*opened));
        qv::ScanControl* held = control == nullptr ? nullptr : &control->control;
        qv::Watched watched{*session->source, progress, user_data, held};
        auto result = qv::scan_source(watched, &session->notes, held);
        // Copied before the outcome is sorted out, so a cancelled session reports its failed reads
        // too.
        session->unreadable = watched.unreadable_bytes();
        // Tested before the result, so a cancelled scan counts as cancelled whatever scan_source
        // returned. The notes are dropped because the scan may already have filled some in.
        if (watched.cancelled()) {
            session->cancelled = true;
            session->notes.clear();
        } else if (!result.has_value()) {
            // A failed session holds no source, as QvSession promises, so later saves and reads
            // are turned away.
            session->source.reset();
            session->error = result.error().text();
        } else {
            session->files = std::move(*result);
        }
        // Ownership passes to the caller here, to end in qv_session_free.
        return session.release();
    } catch (...) {
        // The unique_ptr has closed any duplicate made so far.
        try {
            return failed_session("internal error");
        } catch (...) {
            return nullptr;
        }
    }
}

char* qv_session_files(const QvSession* session)
{
    try {
        if (session == nullptr) return error_document("no session");
        // Comes first, as a failed session may still hold notes that must not be listed. A
        // cancelled one goes on and answers ok with an empty file array.
        if (session->error) return error_document(*session->error);
        // Written in one piece: a listing is megabytes long.
        std::string document = std::string("{\"ok\":true,\"cancelled\":") + (session->cancelled ? "true" : "false")
                             + ",\"files\":[";
        qv::append_files_json(document, session->files);
        document += "]";
        // Present only when some volume was partly carved instead of read.
        if (!session->notes.empty()) {
            document += ",\"degraded\":[";
            for (std::size_t i = 0; i < session->notes.size(); ++i) {
                if (i > 0) document += ',';
                document += "{\"volume\":" + std::to_string(session->notes[i].volume) + ",\"reason\":\"";
                document += qv::shortfall_name(session->notes[i].shortfall);
                document += "\"}";
            }
            document += ']';
        }
        // Present only when the disk failed reads.
        if (session->unreadable > 0) document += ",\"unreadableBytes\":" + std::to_string(session->unreadable);
        document += '}';
        return to_c_string(document);
    } catch (...) {
        return error_document("internal error");
    }
}

char* qv_session_save(QvSession* session, uint64_t index, const char* destination)
{
    try {
        if (session == nullptr || destination == nullptr) return error_document("missing argument");
        const std::string folder{destination};
        if (!qv::is_valid_utf8(folder)) return error_document("destination path is not valid UTF-8");
        // Failed sessions stop here for lack of a source, cancelled ones because their list is
        // empty and even index 0 is out of range.
        if (!session->source || index >= session->files.size()) return error_document("no such file in this scan");
        // The saver lives in the session so that its numbering carries over: a second a.txt saved
        // to the same folder becomes "a (2).txt" without trying a.txt again.
        const auto written = session->saver.save(*session->source, session->files[index], folder);
        if (!written.has_value()) return error_document(written.error().text());
        return to_c_string("{\"ok\":true,\"path\":" + qv::json_string(qv::valid_utf8(*written)) + "}");
    } catch (...) {
        return error_document("internal error");
    }
}

int64_t qv_session_read(QvSession* session, uint64_t index, uint64_t offset, uint8_t* buffer, uint64_t length)
{
    try {
        if (session == nullptr || buffer == nullptr || !session->source || index >= session->files.size()) return -1;
        // The answer must fit its signed type.
        const std::uint64_t capped = std::min<std::uint64_t>(length, INT64_MAX);
        // Reading stops at the end of the file: for a 10-byte file, offset 8 and length 4 give 2,
        // and offset 10 gives 0. So 0 is not an error, while -1 is.
        const auto read = qv::read_content(*session->source, session->files[index], offset,
                                           std::span<std::uint8_t>(buffer, static_cast<std::size_t>(capped)));
        return read.has_value() ? static_cast<int64_t>(*read) : -1;
    } catch (...) {
        return -1;
    }
}

void qv_session_free(QvSession* session) { delete session; }

// Meant for one scan: nothing clears the cancelled flag or restarts the item numbers, so a reused
// control would carry both over.
QvScanControl* qv_control_new(void)
{
    try {
        return new QvScanControl;
    } catch (...) {
        return nullptr;
    }
}

// May be called while the scan runs, as take() locks. Each call removes what it returns, so the
// host has to keep the items.
char* qv_control_take_found(QvScanControl* control)
{
    try {
        if (control == nullptr) return error_document("no control");
        return to_c_string(control->control.take());
    } catch (...) {
        return error_document("internal error");
    }
}

// Returns at once without waiting for the scan to stop, which happens when the scanning thread
// next asks may_read().
void qv_control_pause(QvScanControl* control)
{
    if (control != nullptr) control->control.pause();
}

void qv_control_resume(QvScanControl* control)
{
    if (control != nullptr) control->control.resume();
}

// Also ends a paused scan, with no resume needed: the waiting thread wakes and is told to stop
// reading.
void qv_control_cancel(QvScanControl* control)
{
    if (control != nullptr) control->control.cancel();
}

// The scan holds a plain pointer to this control, so free it only after the scan call has
// returned.
void qv_control_free(QvScanControl* control) { delete control; }

// For the char* documents only. The version string is a literal and must not be passed here.
void qv_string_free(char* text) { std::free(text); }

}  // extern "C"
