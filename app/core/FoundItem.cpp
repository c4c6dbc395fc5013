/*
 * Decodes the engine's JSON answers (a listing, a batch of found files, the answer to a save) into
 * typed values, and writes items back as JSON. A listing is first cut up by splitListing, whose
 * records go to PlainRecord and, when that declines, to the general parser and decodeItem. A text
 * that cannot be split is parsed whole, which is where syntax faults get their message.
 * PlainRecord and decodeItem must agree on what a record means, so a key or value changed in one
 * has to be changed in the other and in toJson.
 */
#include "FoundItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvik {

namespace {

// A decoding step: a value, or the message of the first problem met.
template <class T>
using Decoded = Outcome<T, DecodeError>;

DecodeError problem(const QString& where, const char* what) { return {QStringLiteral("%1: %2").arg(where, QLatin1String(what))}; }

// An absent key and an explicit null count as the same thing; the optional fields rest on this.
bool isNull(const QJsonObject& object, const QString& key)
{
    return !object.contains(key) || object.value(key).isNull();
}

// Both bounds are inclusive. With the full qint64 range as bounds, as for a file's index and size,
// the 2^53 test is the one that decides, and it also keeps the final cast in range.
Decoded<qint64> integer(const QJsonObject& object, const QString& key, const QString& where, qint64 low, qint64 high)
{
    if (!object.contains(key)) return problem(where + '.' + key, "missing");
    const QJsonValue value = object.value(key);
    if (!value.isDouble()) return problem(where + '.' + key, "not a number");
    const double d = value.toDouble();
    // Integers only, and only those a double holds exactly.
    if (std::floor(d) != d || d < static_cast<double>(low) || d > static_cast<double>(high) || std::fabs(d) > 9007199254740992.0) {
        return problem(where + '.' + key, "not an integer in range");
    }
    return static_cast<qint64>(d);
}

Decoded<QString> text(const QJsonObject& object, const QString& key, const QString& where)
{
    if (!object.contains(key)) return problem(where + '.' + key, "missing");
    if (!object.value(key).isString()) return problem(where + '.' + key, "not a string");
    return object.value(key).toString();
}

// Two layers: the outer Outcome tells whether decoding worked, the inner optional whether the
// field was there. A value of the wrong type is still an error, not an absent field.
Decoded<std::optional<QString>> optionalText(const QJsonObject& object, const QString& key, const QString& where)
{
    if (isNull(object, key)) return std::optional<QString>{};
    if (!object.value(key).isString()) return problem(where + '.' + key, "not a string");
    return std::optional<QString>{object.value(key).toString()};
}

Decoded<std::optional<bool>> optionalBool(const QJsonObject& object, const QString& key, const QString& where)
{
    if (isNull(object, key)) return std::optional<bool>{};
    if (!object.value(key).isBool()) return problem(where + '.' + key, "not a boolean");
    return std::optional<bool>{object.value(key).toBool()};
}

Decoded<bool> requiredBool(const QJsonObject& object, const QString& key, const QString& where)
{
    if (!object.contains(key)) return problem(where + '.' + key, "missing");
    if (!object.value(key).isBool()) return problem(where + '.' + key, "not a boolean");
    return object.value(key).toBool();
}

// Runs one decoding step: on failure the enclosing function returns the step's error, otherwise
// the value is moved into `declaration`, which may be a new variable or an existing one. It
// expands to several statements, so it needs braces under an if or else, and the temporary is
// named after the line, so two uses cannot share a line in one scope.
#define QV_DECODE(declaration, expression)                       \
    auto QV_DECODE_CAT(decoded_, __LINE__) = (expression);       \
    if (!QV_DECODE_CAT(decoded_, __LINE__).has_value())          \
        return QV_DECODE_CAT(decoded_, __LINE__).error();        \
    declaration = std::move(*QV_DECODE_CAT(decoded_, __LINE__))
// The second macro lets __LINE__ expand before ## joins it. Joined directly, each use would
// declare the same name, decoded___LINE__.
#define QV_DECODE_CAT(a, b) QV_DECODE_CAT2(a, b)
#define QV_DECODE_CAT2(a, b) a##b

// Checks only that the fields are integers that fit an int. A month of 13 passes here and is
// turned away when StoredTime::date builds the calendar date.
Decoded<StoredTime> decodeTime(const QJsonObject& o, const QString& where)
{
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    constexpr qint64 intMin = std::numeric_limits<int>::min();
    StoredTime t;
    QV_DECODE(t.year, integer(o, QStringLiteral("year"), where, intMin, intMax));
    QV_DECODE(t.month, integer(o, QStringLiteral("month"), where, intMin, intMax));
    QV_DECODE(t.day, integer(o, QStringLiteral("day"), where, intMin, intMax));
    QV_DECODE(t.hour, integer(o, QStringLiteral("hour"), where, intMin, intMax));
    QV_DECODE(t.minute, integer(o, QStringLiteral("minute"), where, intMin, intMax));
    QV_DECODE(t.second, integer(o, QStringLiteral("second"), where, intMin, intMax));
    if (!isNull(o, QStringLiteral("utcOffsetMinutes"))) {
        QV_DECODE(t.utcOffsetMinutes, integer(o, QStringLiteral("utcOffsetMinutes"), where, intMin, intMax));
    }
    return t;
}

// Stops at the first problem and names its place through `where`, as in "files[3].quality: unknown
// value". An origin or quality outside the known names refuses the item instead of falling back to
// a default.
Decoded<FoundItem> decodeItem(const QJsonValue& value, const QString& where)
{
    if (!value.isObject()) return problem(where, "not an object");
    const QJsonObject o = value.toObject();
    constexpr qint64 big = std::numeric_limits<qint64>::max();
    FoundItem item;
    QV_DECODE(item.index, integer(o, QStringLiteral("index"), where, std::numeric_limits<qint64>::min(), big));
    QV_DECODE(item.path, text(o, QStringLiteral("path"), where));
    QV_DECODE(item.size, integer(o, QStringLiteral("size"), where, std::numeric_limits<qint64>::min(), big));
    QV_DECODE(const QString origin, text(o, QStringLiteral("origin"), where));
    if (origin == QLatin1String("deleted")) item.origin = FoundOrigin::deleted;
    else if (origin == QLatin1String("orphaned")) item.origin = FoundOrigin::orphaned;
    else if (origin == QLatin1String("carved")) item.origin = FoundOrigin::carved;
    else return problem(where + QStringLiteral(".origin"), "unknown value");
    QV_DECODE(const QString quality, text(o, QStringLiteral("quality"), where));
    if (quality == QLatin1String("good")) item.quality = FoundQuality::good;
    else if (quality == QLatin1String("uncertain")) item.quality = FoundQuality::uncertain;
    else if (quality == QLatin1String("damaged")) item.quality = FoundQuality::damaged;
    else if (quality == QLatin1String("overwritten")) item.quality = FoundQuality::overwritten;
    else return problem(where + QStringLiteral(".quality"), "unknown value");
    if (!isNull(o, QStringLiteral("modified"))) {
        const QJsonValue modified = o.value(QStringLiteral("modified"));
        if (!modified.isObject()) return problem(where + QStringLiteral(".modified"), "not an object");
        QV_DECODE(item.modified, decodeTime(modified.toObject(), where + QStringLiteral(".modified")));
    }
    QV_DECODE(const std::optional<bool> lostVolume, optionalBool(o, QStringLiteral("lostVolume"), where));
    item.lostVolume = lostVolume.value_or(false);
    // Tested with contains, not isNull, so a null foundName is refused as "not a string", while a
    // null modified or lostVolume counts as absent.
    if (o.contains(QStringLiteral("foundName"))) {
        QV_DECODE(item.foundName, text(o, QStringLiteral("foundName"), where));
    }
    return item;
}

// A syntax error carries the parser's own message and no field path, since no field has been
// reached yet.
Decoded<QJsonObject> parseObject(const QByteArray& json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) return DecodeError{error.errorString()};
    if (!document.isObject()) return DecodeError{QStringLiteral("the document is not an object")};
    return document.object();
}

// Reads one file record written exactly the way the engine writes it: its
// keys in the engine's order with nothing between the tokens, integers in
// plain digits that a double holds exactly, strings with nothing to unescape.
// Anything else answers nothing and the record goes to the general parser,
// whose decoding accepts it or says what is wrong. Tens of thousands of
// records are read this way in a fraction of the general parser's time.
class PlainRecord {
public:
    // Keeps a view, not a copy: the text must outlive the reader.
    explicit PlainRecord(QByteArrayView text) : m_text(text) {}

    // Each step runs only if the one before gave a value, so the first mismatch leaves the rest of
    // the chain empty and the single test of `quality` catches it. Every refusal is a plain
    // nullopt without a reason, because the general parser reads the record again.
    std::optional<FoundItem> item()
    {
        // Fifteen digits stay below 2^53, so a number taken here is one that decodeItem takes too.
        // Longer ones are left to it.
        constexpr qint64 fifteenDigits = 999'999'999'999'999;
        const auto index = key("{\"index\":") ? integer(fifteenDigits) : std::nullopt;
        const auto path = index && key(",\"path\":") ? string() : std::nullopt;
        const auto size = path && key(",\"size\":") ? integer(fifteenDigits) : std::nullopt;
        const auto origin = size && key(",\"origin\":") ? string() : std::nullopt;
        const auto quality = origin && key(",\"quality\":") ? string() : std::nullopt;
        if (!quality || !key(",\"modified\":")) return std::nullopt;
        FoundItem item;
        item.index = *index;
        item.size = *size;
        if (*origin == "deleted") item.origin = FoundOrigin::deleted;
        else if (*origin == "orphaned") item.origin = FoundOrigin::orphaned;
        else if (*origin == "carved") item.origin = FoundOrigin::carved;
        else return std::nullopt;
        if (*quality == "good") item.quality = FoundQuality::good;
        else if (*quality == "uncertain") item.quality = FoundQuality::uncertain;
        else if (*quality == "damaged") item.quality = FoundQuality::damaged;
        else if (*quality == "overwritten") item.quality = FoundQuality::overwritten;
        else return std::nullopt;
        // A matched null is consumed and leaves `modified` unset; otherwise the position has not
        // moved and time() starts at the same byte.
        if (!key("null")) {
            item.modified = time();
            if (!item.modified) return std::nullopt;
        }
        // Only `true` is matched. A record with "lostVolume":false keeps those bytes unread, fails
        // the closing brace test below and goes to the general parser.
        item.lostVolume = key(",\"lostVolume\":true");
        if (key(",\"foundName\":")) {
            const auto foundName = string();
            if (!foundName) return std::nullopt;
            item.foundName = QString::fromUtf8(*foundName);
        }
        // The brace must also be the last byte, which turns away unknown keys, keys in another
        // order and trailing text.
        if (!key("}") || m_at != m_text.size()) return std::nullopt;
        item.path = QString::fromUtf8(*path);
        return item;
    }

private:
    // Same chain as in item(). Nine digits are below the largest int, 2147483647, so the casts
    // cannot overflow. A larger value makes the whole record go to the general parser.
    std::optional<StoredTime> time()
    {
        constexpr qint64 nineDigits = 999'999'999;
        const auto year = key("{\"year\":") ? integer(nineDigits) : std::nullopt;
        const auto month = year && key(",\"month\":") ? integer(nineDigits) : std::nullopt;
        const auto day = month && key(",\"day\":") ? integer(nineDigits) : std::nullopt;
        const auto hour = day && key(",\"hour\":") ? integer(nineDigits) : std::nullopt;
        const auto minute = hour && key(",\"minute\":") ? integer(nineDigits) : std::nullopt;
        const auto second = minute && key(",\"second\":") ? integer(nineDigits) : std::nullopt;
        if (!second || !key(",\"utcOffsetMinutes\":")) return std::nullopt;
        StoredTime t{int(*year), int(*month), int(*day), int(*hour), int(*minute), int(*second), std::nullopt};
        if (!key("null")) {
            const auto offset = integer(nineDigits);
            if (!offset) return std::nullopt;
            t.utcOffsetMinutes = int(*offset);
        }
        if (!key("}")) return std::nullopt;
        return t;
    }

    // Moves on only when the text matches, so after a failed try another alternative can be tried
    // from the same place.
    bool key(QByteArrayView expected)
    {
        if (!m_text.sliced(m_at).startsWith(expected)) return false;
        m_at += expected.size();
        return true;
    }

    // -?(0|[1-9][0-9]*), no larger than limit, and not the start of a
    // fraction or an exponent.
    std::optional<qint64> integer(qint64 limit)
    {
        const bool negative = m_at < m_text.size() && m_text[m_at] == '-';
        const qsizetype first = m_at + (negative ? 1 : 0);
        qsizetype at = first;
        qint64 value = 0;
        while (at < m_text.size() && m_text[at] >= '0' && m_text[at] <= '9') {
            // Tests for overflow before multiplying. With a limit of 999, value 99 and digit 9,
            // (999 - 9) / 10 is 99 and 999 is accepted; at value 100 the quotient is at most 99,
            // so a fourth digit is refused.
            if (value > (limit - (m_text[at] - '0')) / 10) return std::nullopt;
            value = value * 10 + (m_text[at] - '0');
            ++at;
        }
        // Refuses an absent number, leading zeros such as 007, and -0. A lone 0 passes.
        if (at == first || (m_text[first] == '0' && (at - first > 1 || negative))) return std::nullopt;
        // Without this, 1e3 would be taken as 1 with e3 left over for the next key.
        if (at < m_text.size() && (m_text[at] == '.' || m_text[at] == 'e' || m_text[at] == 'E')) return std::nullopt;
        m_at = at;
        return negative ? -value : value;
    }

    // Gives the bytes between the quotes as a view into m_text. The first quote found is the real
    // end only because a backslash is refused: in "a\"b" the search stops at the escaped quote,
    // the backslash lies inside, and the record is declined.
    std::optional<QByteArrayView> string()
    {
        if (m_at >= m_text.size() || m_text[m_at] != '"') return std::nullopt;
        const qsizetype close = m_text.indexOf('"', m_at + 1);
        if (close < 0) return std::nullopt;
        const QByteArrayView inside = m_text.sliced(m_at + 1, close - m_at - 1);
        for (const char c : inside) {
            if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        }
        // Checked here because QString::fromUtf8 would replace bad bytes without a word.
        if (!inside.isValidUtf8()) return std::nullopt;
        m_at = close + 1;
        return inside;
    }

    QByteArrayView m_text;
    // The next unread byte; it advances only past what has been matched.
    qsizetype m_at = 0;
};

// The end of the JSON value that starts at pos, found by following strings
// and brackets only; -1 when the text ends first. Whether the value is well
// formed is left to the parser that reads it afterwards.
qsizetype valueEnd(QByteArrayView text, qsizetype pos)
{
    // Braces and square brackets share one depth, so a mismatched pair such as [} still counts as
    // closed. In [1,"]"] the quoted bracket is skipped and the answer is 7, one past the last
    // byte.
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = pos; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Steps over the escaped character, so that \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') {
                quoted = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        switch (c) {
        case '"': quoted = true; break;
        case '{':
        case '[': ++depth; break;
        case '}':
        case ']':
            if (depth == 0) return i;  // a scalar ends at its container's close
            if (--depth == 0) return i + 1;
            break;
        case ',':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            if (depth == 0) return i;
            break;
        default: break;
        }
    }
    // A scalar may run to the end of the text; a string or bracket still open there may not.
    return depth == 0 && !quoted ? text.size() : -1;
}

qsizetype skipBlanks(QByteArrayView text, qsizetype pos)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
    return pos;
}

// A listing read in two: the document with its "files" array emptied, and
// the array's elements, each parsed and decoded on its own. One parse of a
// whole listing of tens of thousands of files costs several times what
// parsing its files one by one does. Nothing unless every piece is well-formed
// JSON and every element an object; the document is then read whole, the
// way that names any fault.
struct SplitListing {
    // Keeps "files" as an empty array, by which decodeListing still sees that the key was there.
    QJsonObject rest;
    // Once `problem` is set, holds only the files before the faulty one.
    QList<FoundItem> files;
    std::optional<DecodeError> problem;  // of the first file that does not decode
};

// Works in three steps: walk the top-level members to find where "files" lies, parse the document
// without its elements, then cut the array into elements and decode each. Returning nothing is not
// an error but sends the caller to the whole parse.
std::optional<SplitListing> splitListing(QByteArrayView text)
{
    qsizetype pos = skipBlanks(text, 0);
    if (pos >= text.size() || text[pos] != '{') return std::nullopt;
    qsizetype filesFirst = -1;
    qsizetype filesEnd = -1;
    for (pos = skipBlanks(text, pos + 1); pos < text.size() && text[pos] != '}';) {
        const qsizetype keyEnd = valueEnd(text, pos);
        if (text[pos] != '"' || keyEnd < 0) return std::nullopt;
        // Drops the two quotes: for "ok" at position 1, keyEnd is 5 and the length is 5 - 1 - 2 =
        // 2.
        const QByteArrayView key = text.sliced(pos + 1, keyEnd - pos - 2);
        // An escaped spelling of "files" would not equal the plain name below, so such a document
        // is read whole.
        if (key.contains('\\')) return std::nullopt;
        pos = skipBlanks(text, keyEnd);
        if (pos >= text.size() || text[pos] != ':') return std::nullopt;
        pos = skipBlanks(text, pos + 1);
        const qsizetype end = valueEnd(text, pos);
        // Covers both -1, when the text ends first, and a missing value, where valueEnd returns
        // the position it was given.
        if (end <= pos) return std::nullopt;
        if (key == "files") {
            // With the key given twice, the choice between the two is left to the general parser.
            if (filesFirst >= 0) return std::nullopt;
            filesFirst = pos;
            filesEnd = end;
        }
        pos = skipBlanks(text, end);
        // A missing comma, or one before the closing brace, passes this walk and is caught by the
        // parse of the rest below.
        if (pos < text.size() && text[pos] == ',') pos = skipBlanks(text, pos + 1);
    }
    if (pos >= text.size() || filesFirst < 0 || text[filesFirst] != '[' || text[filesEnd - 1] != ']') return std::nullopt;

    SplitListing split;
    QJsonParseError error{};
    // {"ok":true,"files":[{...}]} is parsed as {"ok":true,"files":[]}. Whatever follows the
    // closing brace is kept in the text, so trailing garbage fails here too.
    const QJsonDocument rest = QJsonDocument::fromJson(text.first(filesFirst).toByteArray() + "[]" + text.sliced(filesEnd).toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !rest.isObject()) return std::nullopt;
    split.rest = rest.object();
    // The elements' places first, so that the list is made once at its size.
    std::vector<std::pair<qsizetype, qsizetype>> places;
    for (pos = skipBlanks(text, filesFirst + 1); pos < filesEnd - 1;) {
        const qsizetype end = valueEnd(text, pos);
        // The second test catches an element whose brackets reach to or past the array's own
        // closing bracket.
        if (end <= pos || end > filesEnd - 1) return std::nullopt;
        places.emplace_back(pos, end);
        pos = skipBlanks(text, end);
        if (pos < filesEnd - 1) {
            if (text[pos] != ',') return std::nullopt;
            pos = skipBlanks(text, pos + 1);
            if (pos >= filesEnd - 1) return std::nullopt;  // a comma before the close
        }
    }
    split.files.reserve(static_cast<qsizetype>(places.size()));
    for (const auto& [first, end] : places) {
        const QByteArrayView piece = text.sliced(first, end - first);
        // The fast reader is skipped once a file has failed; from then on the elements are only
        // checked for being JSON objects.
        std::optional<FoundItem> plain = split.problem ? std::nullopt : PlainRecord(piece).item();
        if (plain) {
            split.files.append(std::move(*plain));
            continue;
        }
        const QJsonDocument element = QJsonDocument::fromJson(piece.toByteArray(), &error);
        // Drops the whole split, including files already decoded, so that the full parse reports
        // the fault in its own terms.
        if (error.error != QJsonParseError::NoError || !element.isObject()) return std::nullopt;
        // After a file that does not decode, the rest are still parsed: a
        // document that is not JSON at all is reported as that first.
        if (!split.problem) {
            // No file has failed yet, so each earlier element was appended and the list's size is
            // this element's index.
            auto item = decodeItem(QJsonValue(element.object()), QStringLiteral("files[%1]").arg(split.files.size()));
            if (item.has_value()) split.files.append(std::move(*item));
            else split.problem = item.error();
        }
    }
    return split;
}

} // namespace

// These are the names decodeItem and PlainRecord compare with. Without a default label a compiler
// can warn about an enumerator left out; until it is handled, a new one would be written as
// "carved".
QString jsonName(FoundOrigin origin)
{
    switch (origin) {
    case FoundOrigin::deleted: return QStringLiteral("deleted");
    case FoundOrigin::orphaned: return QStringLiteral("orphaned");
    case FoundOrigin::carved: break;
    }
    return QStringLiteral("carved");
}

// Built like the origin's names, with "overwritten" as the answer after the switch.
QString jsonName(FoundQuality quality)
{
    switch (quality) {
    case FoundQuality::good: return QStringLiteral("good");
    case FoundQuality::uncertain: return QStringLiteral("uncertain");
    case FoundQuality::damaged: return QStringLiteral("damaged");
    case FoundQuality::overwritten: break;
    }
    return QStringLiteral("overwritten");
}

// The rank is the enumerator's own value, so reordering FoundQuality changes it.
int rank(FoundQuality quality) { return static_cast<int>(quality); }

// Answers nothing when the fields form no real date or time, such as 31 February or second 60. The
// fallback zone applies when no offset was stored.
std::optional<QDateTime> StoredTime::date(const QTimeZone& fallback) const
{
    const QDate d(year, month, day);
    const QTime t(hour, minute, second);
    if (!d.isValid() || !t.isValid()) return std::nullopt;
    QTimeZone zone = fallback;
    if (utcOffsetMinutes) {
        // QTimeZone takes seconds: 540 minutes become 32400, nine hours ahead of UTC. An offset it
        // does not accept leaves the fallback in place.
        const QTimeZone fixed(*utcOffsetMinutes * 60);
        if (fixed.isValid()) zone = fixed;
    }
    const QDateTime moment(d, t, zone);
    if (!moment.isValid()) return std::nullopt;
    return moment;
}

QJsonObject StoredTime::toJson() const
{
    QJsonObject o{{QStringLiteral("year"), year},     {QStringLiteral("month"), month},
                  {QStringLiteral("day"), day},       {QStringLiteral("hour"), hour},
                  {QStringLiteral("minute"), minute}, {QStringLiteral("second"), second}};
    // Left out when unset, which decodeTime reads back as unset.
    if (utcOffsetMinutes) o.insert(QStringLiteral("utcOffsetMinutes"), *utcOffsetMinutes);
    return o;
}

QJsonObject FoundItem::toJson() const
{
    QJsonObject o{{QStringLiteral("index"), index},
                  {QStringLiteral("path"), path},
                  {QStringLiteral("size"), size},
                  {QStringLiteral("origin"), jsonName(origin)},
                  {QStringLiteral("quality"), jsonName(quality)}};
    // The three optional keys are written only when they say something; decodeItem reads their
    // absence as no time, false and no name.
    if (modified) o.insert(QStringLiteral("modified"), modified->toJson());
    if (lostVolume) o.insert(QStringLiteral("lostVolume"), true);
    if (!foundName.isEmpty()) o.insert(QStringLiteral("foundName"), foundName);
    return o;
}

// Both routes end in the same field checks on `o`. A listing whose `ok` is false decodes normally,
// so the caller has to look at `ok`, `cancelled` and `error` itself.
Outcome<ScanListing, DecodeError> decodeListing(const QByteArray& json)
{
    std::optional<SplitListing> split = splitListing(json);
    QJsonObject o;
    if (split) o = std::move(split->rest);
    else {
        QV_DECODE(o, parseObject(json));
    }
    const QString where = QStringLiteral("listing");
    ScanListing listing;
    QV_DECODE(listing.ok, requiredBool(o, QStringLiteral("ok"), where));
    QV_DECODE(listing.cancelled, optionalBool(o, QStringLiteral("cancelled"), where));
    QV_DECODE(listing.error, optionalText(o, QStringLiteral("error"), where));
    // An addition of later engines: what is not understood in it is left out.
    for (const QJsonValue& note : o.value(QStringLiteral("degraded")).toArray()) {
        // toObject gives an empty object for anything that is not one, so a malformed note has no
        // string reason and is passed over.
        const QJsonValue reason = note.toObject().value(QStringLiteral("reason"));
        if (reason.isString()) listing.degraded << reason.toString();
    }
    // A value that is not a number, or not above zero, is ignored instead of refusing the listing.
    if (const QJsonValue unreadable = o.value(QStringLiteral("unreadableBytes")); unreadable.isDouble() && unreadable.toDouble() > 0)
        listing.unreadableBytes = static_cast<std::uint64_t>(unreadable.toDouble());
    // Absent or null files leave listing.files untouched, apart from an empty array, which assigns
    // an empty list.
    if (!isNull(o, QStringLiteral("files"))) {
        const QJsonValue files = o.value(QStringLiteral("files"));
        if (!files.isArray()) return problem(where + QStringLiteral(".files"), "not an array");
        if (split) {
            // Held back until the fields above have been checked, so that the split and the whole
            // parse name the same first problem.
            if (split->problem) return *split->problem;
            listing.files = std::move(split->files);
            return listing;
        }
        QList<FoundItem> items;
        const QJsonArray array = files.toArray();
        items.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            QV_DECODE(FoundItem item, decodeItem(array.at(i), QStringLiteral("files[%1]").arg(i)));
            items.append(std::move(item));
        }
        listing.files = std::move(items);
    }
    return listing;
}

// Stricter than a listing: a false `ok` is an error, and both arrays must be present, though they
// may be empty.
Outcome<FoundBatch, DecodeError> decodeFoundBatch(const QByteArray& json)
{
    QV_DECODE(const QJsonObject o, parseObject(json));
    const QString where = QStringLiteral("batch");
    QV_DECODE(const bool ok, requiredBool(o, QStringLiteral("ok"), where));
    if (!ok) return problem(where, "not ok");
    FoundBatch batch;
    // "named" is decoded first, so its faults are reported before those of "files".
    for (const auto& [key, into] : {std::pair{QStringLiteral("named"), &batch.named}, std::pair{QStringLiteral("files"), &batch.files}}) {
        const QJsonValue value = o.value(key);
        if (!value.isArray()) return problem(where + QLatin1Char('.') + key, "not an array");
        const QJsonArray array = value.toArray();
        into->reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            QV_DECODE(FoundItem item, decodeItem(array.at(i), QStringLiteral("%1[%2]").arg(key).arg(i)));
            into->append(std::move(item));
        }
    }
    return batch;
}

Outcome<SaveAnswer, DecodeError> decodeSaveAnswer(const QByteArray& json)
{
    // The answer to nearly every save, taken apart without a parser when
    // its path holds nothing to unescape.
    static constexpr QByteArrayView head = R"({"ok":true,"path":")";
    static constexpr QByteArrayView tail = R"("})";
    // The size test keeps head and tail from sharing a quote: {"ok":true,"path":"} has 20 bytes
    // and matches both, but they need 19 + 2 = 21.
    if (json.startsWith(head) && json.endsWith(tail) && json.size() >= head.size() + tail.size()) {
        const QByteArrayView path = QByteArrayView(json).sliced(head.size(), json.size() - head.size() - tail.size());
        // A quote inside means this is not just a path: {"ok":true,"path":"a","error":"b"} also
        // fits head and tail, and has to go to the parser.
        if (!path.contains('"') && !path.contains('\\') && path.isValidUtf8()) {
            bool control = false;
            for (const char c : path) control = control || static_cast<unsigned char>(c) < 0x20;
            if (!control) return SaveAnswer{true, QString::fromUtf8(path), std::nullopt};
        }
    }
    QV_DECODE(const QJsonObject o, parseObject(json));
    const QString where = QStringLiteral("answer");
    SaveAnswer answer;
    // A refused save is a decoded answer with `ok` false, not a DecodeError; `path` and `error`
    // may each be missing, and no check ties them to `ok`.
    QV_DECODE(answer.ok, requiredBool(o, QStringLiteral("ok"), where));
    QV_DECODE(answer.path, optionalText(o, QStringLiteral("path"), where));
    QV_DECODE(answer.error, optionalText(o, QStringLiteral("error"), where));
    return answer;
}

} // namespace quorvik
