// The words of an office document (word processor, spreadsheet, the open
// document formats) as plain text, for the preview. The files are ZIP
// archives of XML parts; a recovered file may be cut short or overwritten,
// so every offset and size in it is checked before it is used.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorvik {

// The largest part inflated: a document's text is far smaller.
constexpr qint64 documentPartLimit = 8 << 20;
// Central directory entries looked at before giving up.
constexpr int documentEntryLimit = 4096;
// Characters of text handed to the preview.
constexpr qsizetype documentTextLimit = 1 << 20;

// One part of a ZIP archive, inflated; nothing when the archive or the
// part cannot be read within the limits above.
std::optional<QByteArray> zipEntry(const QString& path, const QString& name);

// The text of a DOCX, XLSX or OpenDocument file, one paragraph (or cell
// string) a line; nothing when the file is none of them.
std::optional<QString> documentText(const QString& path);

} // namespace quorvik
