/*
 * Quorvik recovery engine: the C interface.
 *
 * The engine reads a disk or disk image through a descriptor that the caller
 * opened read-only, and answers with JSON documents. Every document begins
 * with "ok": success documents are {"ok":true,...}, failures are exactly
 * {"ok":false,"error":"<message>"}.
 *
 * Ownership: every char* returned by the engine, except qv_engine_version(),
 * belongs to the caller until it is passed to qv_string_free() exactly once.
 * Session handles belong to the caller until qv_session_free().
 *
 * Threads: the engine starts no threads and keeps no global state. Different
 * sessions and probes may run on different threads at once; calls on one
 * session must be serialised by the caller.
 */
#ifndef QV_ENGINE_H
#define QV_ENGINE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An opaque scan session. */
typedef struct QvSession QvSession;

/*
 * Progress callback, called on the scanning thread in the middle of a read.
 * done is a byte position on the source (strictly increasing across calls),
 * total the source's size in bytes. Answer true to go on, false to cancel:
 * every further read of the scan then fails and qv_scan_fd returns soon.
 * user_data is passed back unchanged and never dereferenced by the engine.
 */
typedef bool (*qv_progress_fn)(void* user_data, uint64_t done, uint64_t total);

/*
 * The engine's version text, "0.1.0". Static storage: never free it.
 * Any thread.
 */
const char* qv_engine_version(void);

/*
 * Reads the partition layout of the disk or image open on fd (read only; the
 * engine works on its own duplicate and closes it before returning). Answers
 *   {"ok":true,"size":N,"scheme":"none|mbr|gpt|unrecognised","volumes":[...]}
 * or a failure document ("invalid descriptor", an operating-system error,
 * "unexpected end of file", ...). Never returns NULL. The caller owns the
 * result (qv_string_free). Any thread.
 */
char* qv_probe_fd(int32_t fd);

/*
 * Scans the whole disk or image open on fd, blocking the calling thread until
 * the scan ends. The engine keeps its own close-on-exec duplicate of fd for
 * later saves; the caller may close fd as soon as this returns. progress may
 * be NULL (then the scan cannot be cancelled). Never returns NULL: a failure
 * or a cancellation is recorded in the session. The caller owns the session
 * (qv_session_free).
 */
QvSession* qv_scan_fd(int32_t fd, qv_progress_fn progress, void* user_data);

/*
 * The listing document of a session:
 *   {"ok":true,"cancelled":false,"files":[{"index":0,"path":...,"size":...,
 *    "origin":...,"quality":...,"modified":{...}|null},...]}
 * A file still in use on a volume that only the boot-sector search found
 * carries "lostVolume":true after "modified"; the key is absent otherwise.
 * A file whose name in "path" holds a guessed first letter (a deleted FAT
 * short name, whose first byte the deletion overwrote) carries, last,
 * "foundName" with the name as it was found on disk ("_MG_0007.JPG" where
 * "path" ends in "IMG_0007.JPG"); the key is absent otherwise.
 * Or the failure document of a failed scan. NULL session gives
 * {"ok":false,"error":"no session"}. Does not change the session; may be
 * called any number of times. The caller owns the result (qv_string_free).
 */
char* qv_session_files(const QvSession* session);

/*
 * Copies file number index of the session below the folder destination
 * (UTF-8), at its cleaned former path. Answers {"ok":true,"path":"<written>"}
 * or a failure document ("missing argument" for a NULL session or
 * destination, "no such file in this scan", or an operating-system error as
 * strerror() words it, so that a full disk reads exactly as strerror(ENOSPC)
 * or strerror(EDQUOT)). The caller owns the result (qv_string_free). Not to
 * be called on one session from two threads at once.
 *
 * The destination is opened as given, links included, and made with its
 * missing parents. Below it nothing is ever reached through a symbolic link:
 * each folder and the file are opened relative to the folder above, so paths
 * of any depth save. Path components are cleaned (control characters,
 * direction overrides and other invisible characters become "_") and cut to
 * at most 255 bytes at a character boundary, keeping the extension. Nothing
 * is overwritten: a name held by anything (a file, a folder, a link, a
 * device) is numbered "name (2).ext", "photos (2)" and so on, with no limit;
 * the session remembers the next number per folder and name, so many files
 * of one name cost one attempt each. Runs without stored data are written as
 * holes. A failed copy, a full disk included, leaves no partial file.
 */
char* qv_session_save(QvSession* session, uint64_t index, const char* destination);

/*
 * Closes the session's descriptor and releases it. NULL does nothing. The
 * handle is invalid afterwards; no other call on it may be running.
 */
void qv_session_free(QvSession* session);

/*
 * Releases a string returned by qv_probe_fd, qv_session_files or
 * qv_session_save. NULL does nothing.
 */
void qv_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
