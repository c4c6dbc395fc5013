// What the results screen shows of a found item: its name, extension,
// content category, a readable folder, and the labels of how it was found
// and how intact it is. Pure functions of the item.
#pragma once

#include "FoundItem.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace quorvik {

enum class FileCategory { photo, video, document, other };

const QList<FileCategory>& allCategories();
QString jsonName(FileCategory category);
QString label(FileCategory category);
// The symbol name of the category's icon; the window maps symbols to the desktop theme.
QString symbol(FileCategory category);
FileCategory categoryOf(const QString& extension);

QString name(const FoundItem& item);
QString fileExtension(const FoundItem& item);
FileCategory category(const FoundItem& item);
QString displayFolder(const FoundItem& item);

QString label(FoundOrigin origin);
QString label(FoundQuality quality);
QString explanation(FoundQuality quality);
// How the item was found: a live file of a lost volume is told apart from
// the deleted ones, whatever its origin; the explanation is empty otherwise.
QString originLabel(const FoundItem& item);
QString originExplanation(const FoundItem& item);
// A name whose first letter was guessed (the deletion overwrote it): the
// badge shown beside it, and the sentence that says what was guessed from
// what. Empty for every other item.
QString guessedNameBadge(const FoundItem& item);
QString guessedNameExplanation(const FoundItem& item);
// Whether the search text names the item: its path, or its name as found
// on disk when that was guessed, so that both spellings find it.
bool matchesSearch(const FoundItem& item, const QString& text);
// The count of live files found on lost volumes, for the command line.
QString lostVolumeNote(qsizetype files);
// A scan that met read errors: how much, and to image the disk first.
QString unreadableNote(std::uint64_t bytes);

// Byte counts in decimal units, the unit chosen by size, zero spelled out.
QString fileSizeText(std::uint64_t bytes);

// Said when the engine read some volumes only in part (their records asked
// for more than the disk can hold, or memory ran out) and carved the rest.
QString degradedNote(qsizetype volumes);
QString fileSizeText(std::int64_t bytes);

} // namespace quorvik
