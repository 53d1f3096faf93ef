/*
 * Turns values and blocks of fixed-size records into text in a caller's bounded buffer. Each
 * formatter appends through a TextOut, whose length is shared by pointer, so pieces follow one
 * another and text past the capacity is dropped. Numbers go through a fast formatter first and a
 * stepwise one when that declines; demodulator lines have a further path that writes the whole
 * line at once. Single values start the buffer afresh, while the block functions append to what it
 * holds. The piecewise block function also withdraws a record line that did not fit and reports
 * how much input it used.
 */
#include "tree/text_format.h"

#include <cstring>

#include "foundations/device_clock.h"
#include "foundations/qx_result.h"
#include "tree/double_text.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

constexpr std::int32_t kDefaultDecimals = 10;

// A null precision selects 10 decimals; a precision pointing at 3 gives 3.
std::int32_t decimalsOf(const std::uint16_t* precision) {
    return precision != nullptr ? static_cast<std::int32_t>(*precision) : kDefaultDecimals;
}

// Writes a piece that a number routine produced into out's remaining room.
template <class F>
void appendRoutine(TextOut out, F routine) {
    // The routines take a signed 32-bit room, so a room of 3,000,000,000 is passed as
    // 2,147,483,647. The routine must return the number of characters it stored, between 0 and
    // that room, because the length advances by exactly this much.
    const std::uint32_t room = out.room();
    const int written = routine(reinterpret_cast<char*>(out.buffer + *out.length),
                                static_cast<std::int32_t>(room > 0x7FFFFFFF ? 0x7FFFFFFF : room));
    *out.length += static_cast<std::uint32_t>(written);
}

void appendDouble(TextOut out, double value, std::int32_t decimals) {
    appendRoutine(
        out, [&](char* p, std::int32_t room) { return formatDouble(value, decimals, p, room); });
}

void appendUInt32(TextOut out, std::uint32_t value) {
    appendRoutine(out, [&](char* p, std::int32_t room) {
        // The digit routine both reads and advances the count, so it has to start at zero here.
        std::int32_t count = 0;
        formatUInt32Digits(value, p, &count, room);
        return count;
    });
}

// A label of the scope line: written only when all of it fits.
void putWhole(TextOut out, const char* label) {
    // With 3 bytes left, ", TCh=" (6 characters) is skipped entirely, yet the number after it may
    // still use those 3 bytes.
    const std::size_t n = std::strlen(label);
    if (n <= out.room()) {
        std::memcpy(out.buffer + *out.length, label, n);
        *out.length += static_cast<std::uint32_t>(n);
    }
}

}  // namespace

// A character that finds the buffer full is dropped without any signal; callers that need to know
// look at full() or at the length.
void TextOut::put(char c) {
    if (*length < capacity) {
        buffer[(*length)++] = static_cast<std::uint8_t>(c);
    }
}

// Text that does not fit is cut at the capacity, which leaves no room. A later lineEnd() then
// writes nothing, and the block code relies on this to recognise a cut line.
void TextOut::put(const char* text) {
    for (; *text != '\0' && *length < capacity; ++text) {
        buffer[(*length)++] = static_cast<std::uint8_t>(*text);
    }
}

// CR and LF are written together or not at all: with one byte left the length stays as it is, so a
// lone CR never ends the text.
void TextOut::lineEnd() {
    if (room() >= 2) {
        buffer[(*length)++] = '\r';
        buffer[(*length)++] = '\n';
    }
}

int formatDouble(double x, std::int32_t decimals, char* out, std::int32_t room) {
    if (room <= 0) {
        return 0;
    }
    // The fast formatter stores whole words past its text: it writes aside, and the text is
    // always a prefix of the whole one, so what fits is kept.
    char text[kDoubleFastRoom];
    // A negative length means the fast formatter does not cover this value; the stepwise one then
    // writes straight into out and observes the room itself.
    const int length = formatDoubleFast(x, decimals, text);
    if (length < 0) {
        return formatDoubleStepwise(x, decimals, out, room);
    }
    // A text of 12 characters with room for 5 keeps its first 5. No terminating zero is added; the
    // returned count is the only mark of the end.
    const int kept = length < room ? length : room;
    std::memcpy(out, text, static_cast<std::size_t>(kept));
    return kept;
}

// Recursing before writing puts the most significant digit first. Once count reaches room the
// remaining digits are skipped, so 1234 with a room of 2 gives "12", and the returned pointer
// stands just past the last digit stored. The caller sets count beforehand.
char* formatUInt64Digits(std::uint64_t value, char* out, std::int32_t* count, std::int32_t room) {
    if (value >= 10) {
        out = formatUInt64Digits(value / 10, out, count, room);
    }
    if (*count < room) {
        *out++ = static_cast<char>('0' + value % 10);
        ++*count;
    }
    return out;
}

// A negative value is written as 0, without a sign; formatIntegerText handles signs itself and
// calls the unsigned routine directly.
char* formatInt64Digits(std::int64_t value, char* out, std::int32_t* count, std::int32_t room) {
    return formatUInt64Digits(value < 0 ? 0 : static_cast<std::uint64_t>(value), out, count, room);
}

char* formatUInt32Digits(std::uint32_t value, char* out, std::int32_t* count, std::int32_t room) {
    return formatUInt64Digits(value, out, count, room);
}

void formatPathText(TextOut out, const std::string& path) {
    for (char c : path) {
        // Only saves walking the rest of a long path, since put() would drop the characters
        // anyway.
        if (out.full()) {
            break;
        }
        out.put(c);
    }
    out.put(':');
}

void formatDoubleText(TextOut out, double value, std::int32_t decimals) {
    appendDouble(out, value, decimals);
    out.lineEnd();
}

// The sign is written separately and the digits come from the unsigned magnitude: -5 is held as
// 2^64 - 5, and subtracting that from 0 modulo 2^64 leaves 5. The lowest value gives 2^63, which
// has no positive signed counterpart.
void formatIntegerText(TextOut out, std::int64_t value) {
    std::uint64_t magnitude = static_cast<std::uint64_t>(value);
    if (value < 0) {
        out.put('-');
        // Two's complement negation also covers the most negative value.
        magnitude = 0u - magnitude;
    }
    appendRoutine(out, [&](char* p, std::int32_t room) {
        std::int32_t count = 0;
        formatUInt64Digits(magnitude, p, &count, room);
        return count;
    });
    out.lineEnd();
}

// Scales the tick count by the clock period and writes 9 decimals. It adds no line end, because
// the sample formatters continue the same line.
void formatTimestampText(TextOut out, std::uint64_t timestamp) {
    out.put("TS=");
    appendDouble(out, static_cast<double>(timestamp) * kDeviceClockPeriod, 9);
}

namespace {

// The longest demodulator line whose five numbers the fast formatter covers.
constexpr std::uint32_t kDemodFastLineMax =
    sizeof("TS=, X=, Y=, F=, Phi=\r\n") - 1 + 5 * kDoubleFastRoom;

// The length is given by the caller and must match the label without its terminating zero. Nothing
// is checked against the buffer here; the room test at the start of formatDemodSampleTextWhole
// covers it.
char* putLabel(char* p, const char* label, std::size_t length) {
    std::memcpy(p, label, length);
    return p + length;
}

// A number by the fast formatter, when it covers it: false, with p unchanged, otherwise.
template <std::int32_t Decimals>
bool putNumber(char*& p, double value) {
    // The formatter writes directly into the output and may store past its text, so
    // kDoubleFastRoom bytes must be available at p. After a failure those bytes may have changed
    // although p has not.
    const int length = formatDoubleFastFixed<Decimals>(value, p);
    if (length < 0) {
        return false;
    }
    p += length;
    return true;
}

// The text of the frequency last written in a block of demodulator samples: an oscillator's
// frequency mostly stays the same from one sample to the next.
struct RepeatedNumberText {
    // Zero bits are also the pattern of 0.0, so length and not bits tells whether a text is held.
    std::uint64_t bits = 0;
    int length = -1;  // none yet
    char text[kDoubleFastRoom] = {};
};

// The whole line at once when there is room for the longest one and every number is one the
// fast formatter covers; false, with the length unchanged, otherwise. Bytes past the line,
// within that room, may be overwritten. frequency may be null.
bool formatDemodSampleTextWhole(TextOut out, const std::uint8_t* record,
                                RepeatedNumberText* frequency) {
    // The labels and the line end take 23 bytes, to which the limit adds full room for five
    // numbers. A shorter line that would have fitted is still refused near the end of the buffer
    // and goes to the piecewise path.
    if (out.room() < kDemodFastLineMax) {
        return false;
    }
    char* const start = reinterpret_cast<char*>(out.buffer + *out.length);
    char* p = start;
    p = putLabel(p, "TS=", 3);
    if (!putNumber<9>(
            p, static_cast<double>(readLE<std::uint64_t>(record + 0)) * kDeviceClockPeriod)) {
        // Returning early is harmless to the output: the length advances only after the last
        // label, so the piecewise path starts at the same position and overwrites whatever was
        // stored.
        return false;
    }
    p = putLabel(p, ", X=", 4);
    if (!putNumber<10>(p, readLE<double>(record + 8))) {
        return false;
    }
    p = putLabel(p, ", Y=", 4);
    if (!putNumber<10>(p, readLE<double>(record + 16))) {
        return false;
    }
    p = putLabel(p, ", F=", 4);
    // Comparing the raw bits keeps 0.0 and -0.0 apart and lets a repeated pattern match without
    // any floating-point comparison.
    const std::uint64_t frequencyBits = readLE<std::uint64_t>(record + 24);
    if (frequency != nullptr && frequency->length >= 0 && frequency->bits == frequencyBits) {
        // Copies the full array, past the text itself. The room reserved for this number holds the
        // surplus, and the next label is written over it.
        std::memcpy(p, frequency->text, sizeof frequency->text);
        p += frequency->length;
    } else {
        char* const text = p;
        if (!putNumber<5>(p, readLE<double>(record + 24))) {
            return false;
        }
        // The text is kept even if the phase below fails, and stays valid then, as it depends only
        // on the frequency's bits and the fixed 5 decimals.
        if (frequency != nullptr) {
            frequency->bits = frequencyBits;
            frequency->length = static_cast<int>(p - text);
            // Whole, with what follows the text: a copy of fixed size is the cheaper one.
            std::memcpy(frequency->text, text, sizeof frequency->text);
        }
    }
    p = putLabel(p, ", Phi=", 6);
    if (!putNumber<5>(p, readLE<double>(record + 32))) {
        return false;
    }
    p = putLabel(p, "\r\n", 2);
    *out.length += static_cast<std::uint32_t>(p - start);
    return true;
}

// Tries the whole line first. The piecewise path uses the same labels and decimals, so both give
// the same layout; it neither reads nor updates the remembered frequency.
void formatDemodSampleTextRepeating(TextOut out, const std::uint8_t* record,
                                    RepeatedNumberText* frequency) {
    if (formatDemodSampleTextWhole(out, record, frequency)) {
        return;
    }
    // Near the end of the buffer, or with a number only the stepwise loop writes: piece by
    // piece, each cut where the room ends.
    formatTimestampText(out, readLE<std::uint64_t>(record + 0));
    out.put(", X=");
    appendDouble(out, readLE<double>(record + 8), 10);
    out.put(", Y=");
    appendDouble(out, readLE<double>(record + 16), 10);
    out.put(", F=");
    appendDouble(out, readLE<double>(record + 24), 5);
    out.put(", Phi=");
    appendDouble(out, readLE<double>(record + 32), 5);
    out.lineEnd();
}

}  // namespace

void formatDemodSampleText(TextOut out, const std::uint8_t* record) {
    // A single sample has no predecessor whose frequency text could be reused.
    formatDemodSampleTextRepeating(out, record, nullptr);
}

// Reads 24 bytes: the timestamp and two doubles. The caller has checked that the record is long
// enough.
void formatAuxInSampleText(TextOut out, const std::uint8_t* record) {
    formatTimestampText(out, readLE<std::uint64_t>(record + 0));
    out.put(", Ch0=");
    appendDouble(out, readLE<double>(record + 8), 6);
    out.put(", Ch1=");
    appendDouble(out, readLE<double>(record + 16), 6);
    out.lineEnd();
}

void formatDIOSampleText(TextOut out, const std::uint8_t* record) {
    formatTimestampText(out, readLE<std::uint64_t>(record + 0));
    out.put(", Val=");
    appendUInt32(out, readLE<std::uint32_t>(record + 8));
    out.lineEnd();
}

// The line's order differs from the record's: the double at offset 0 is printed third, after the
// integers at 8 and 12. The reads end at byte 20, the minimum formatSampleText asks for.
void formatScopeWaveText(TextOut out, const std::uint8_t* record) {
    putWhole(out, "SCh=");
    appendUInt32(out, readLE<std::uint32_t>(record + 8));
    putWhole(out, ", TCh=");
    appendUInt32(out, readLE<std::uint32_t>(record + 12));
    putWhole(out, ", dt=");
    appendDouble(out, readLE<double>(record + 0), 10);
    putWhole(out, ", BWLim=");
    appendUInt32(out, readLE<std::uint32_t>(record + 16));
    out.lineEnd();
}

// The data is a run of chunks, each led by a 4-byte length that is not copied. For 10 bytes whose
// first length is 3, bytes 4 to 6 are copied and offset becomes 7; the 3 bytes left cannot hold
// another length and are ignored. A null pointer is acceptable with length 0, as the loop is then
// not entered.
void formatByteArrayText(TextOut out, const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t offset = 0;
    while (length - offset >= 4) {
        std::uint32_t n = readLE<std::uint32_t>(data + offset);
        offset += 4;
        if (n > length - offset) {
            // This also keeps offset at or below length, without which the unsigned subtraction in
            // the loop condition would wrap around.
            n = length - offset;  // a chunk never reaches past the data
        }
        const std::uint32_t copy = n < out.room() ? n : out.room();
        std::memcpy(out.buffer + *out.length, data + offset, copy);
        *out.length += copy;
        // Advances by the whole chunk even when only part of it fitted, so the next length is read
        // from the right place.
        offset += n;
    }
    // Byte arrays end with a bare LF, unlike the other lines, which end with CR LF.
    out.put('\n');
}

// Needs at least 4 bytes, or the subtraction below would wrap. Any kind other than added or
// changed is written as "remove ". The name ends at the first zero byte, at the end of the event
// or at kDeviceEventNameSize, whichever comes first.
void formatDeviceEventText(TextOut out, const std::uint8_t* event, std::uint32_t length) {
    const std::uint32_t kind = readLE<std::uint32_t>(event);
    out.put(kind == QX_DEVICE_ADDED ? "add " : kind == QX_DEVICE_CHANGED ? "change " : "remove ");
    const std::uint32_t available = length - 4;
    const std::uint32_t limit = available < kDeviceEventNameSize ? available : kDeviceEventNameSize;
    for (std::uint32_t i = 0; i < limit && event[4 + i] != 0; ++i) {
        out.put(static_cast<char>(event[4 + i]));
    }
    out.lineEnd();
}

// Discards any earlier text by resetting the length, and returns QX_SUCCESS even when the text was
// cut or the type has no text form.
int formatSampleText(const std::string& path, const std::uint16_t* precision,
                     std::uint16_t reference, std::uint16_t valueType, std::uint8_t* buffer,
                     std::uint32_t outCapacity, std::uint32_t* outLength, const std::uint8_t* value,
                     std::uint32_t valueLength) {
    *outLength = 0;
    TextOut out{buffer, outCapacity, outLength};
    formatPathText(out, path);
    out.put(' ');
    // A value shorter than its type needs has no text form; only the path part is written.
    switch (valueType) {
        case QX_VALUE_TYPE_DOUBLE:
            if (valueLength >= 8) {
                formatDoubleText(out, readLE<double>(value), decimalsOf(precision));
            }
            break;
        case QX_VALUE_TYPE_INTEGER:
            if (valueLength >= 8) {
                formatIntegerText(out, readLE<std::int64_t>(value));
            }
            break;
        case QX_VALUE_TYPE_DEMOD_SAMPLE:
            // 40 bytes are the timestamp and four doubles, the last of them read at offset 32.
            if (valueLength >= 40) {
                formatDemodSampleText(out, value);
            }
            break;
        case QX_VALUE_TYPE_SCOPE_WAVE:
            if (valueLength >= 20) {
                formatScopeWaveText(out, value);
            }
            break;
        case QX_VALUE_TYPE_AUXIN_SAMPLE:
            if (valueLength >= kAuxInSampleSize) {
                formatAuxInSampleText(out, value);
            }
            break;
        case QX_VALUE_TYPE_DIO_SAMPLE:
            if (valueLength >= 12) {
                formatDIOSampleText(out, value);
            }
            break;
        case QX_VALUE_TYPE_BYTE_ARRAY:
            // A null value counts as empty, leaving just the newline after the path.
            formatByteArrayText(out, value, value != nullptr ? valueLength : 0);
            break;
        case QX_VALUE_TYPE_DEVICE_EVENT:
            if (valueLength >= 4) {
                formatDeviceEventText(out, value, valueLength);
            }
            break;
        default:
            break;
    }
    return QX_SUCCESS;
}

// A result of 0 marks types that the block functions do not split into records, byte arrays among
// them. Impedance samples do have a size although they have no text, so that blocks of them can
// still be stepped through.
std::uint32_t textRecordSize(std::uint16_t valueType) {
    switch (valueType) {
        case QX_VALUE_TYPE_DOUBLE:
        case QX_VALUE_TYPE_INTEGER:
            return 8;
        case QX_VALUE_TYPE_DEMOD_SAMPLE:
            return kDemodSampleSize;
        case QX_VALUE_TYPE_AUXIN_SAMPLE:
            return kAuxInSampleSize;
        case QX_VALUE_TYPE_DIO_SAMPLE:
            return kDIOSampleSize;
        case QX_VALUE_TYPE_IMPEDANCE_SAMPLE:
            return kImpedanceSampleSize;
        default:
            return 0;
    }
}

namespace {

// Decimals affect only doubles and the remembered frequency only demodulator samples; the other
// types have fixed formats.
void formatRecordText(TextOut out, std::uint16_t valueType, const std::uint8_t* record,
                      std::int32_t decimals, RepeatedNumberText* frequency) {
    switch (valueType) {
        case QX_VALUE_TYPE_DOUBLE:
            formatDoubleText(out, readLE<double>(record), decimals);
            break;
        case QX_VALUE_TYPE_INTEGER:
            formatIntegerText(out, readLE<std::int64_t>(record));
            break;
        case QX_VALUE_TYPE_DEMOD_SAMPLE:
            formatDemodSampleTextRepeating(out, record, frequency);
            break;
        case QX_VALUE_TYPE_AUXIN_SAMPLE:
            formatAuxInSampleText(out, record);
            break;
        case QX_VALUE_TYPE_DIO_SAMPLE:
            formatDIOSampleText(out, record);
            break;
        default:
            break;  // impedance samples have no text form
    }
}

}  // namespace

// Appends after the text already in the buffer. QX_ERROR_LENGTH means the buffer was full on entry
// or before some record began; a last record that is itself cut still ends in QX_SUCCESS.
int formatSampleBlockText(const std::string& path, const std::uint16_t* precision,
                          std::uint16_t valueType, std::uint8_t* buffer, std::uint32_t outCapacity,
                          std::uint32_t* outLength, const std::uint8_t* data,
                          std::uint32_t length) {
    TextOut out{buffer, outCapacity, outLength};
    if (out.full()) {
        return QX_ERROR_LENGTH;
    }
    formatPathText(out, path);
    out.lineEnd();
    if (valueType == QX_VALUE_TYPE_BYTE_ARRAY) {
        formatByteArrayText(out, data, data != nullptr ? length : 0);
        return QX_SUCCESS;
    }
    const std::uint32_t recordSize = textRecordSize(valueType);
    if (recordSize == 0) {
        return QX_SUCCESS;
    }
    const std::int32_t decimals = decimalsOf(precision);
    RepeatedNumberText frequency;
    // A trailing partial record is ignored: with 8-byte records and a length of 20, offsets 0 and
    // 8 are written and the last 4 bytes are not. Offset never passes length, so the subtraction
    // cannot wrap.
    for (std::uint32_t offset = 0; length - offset >= recordSize; offset += recordSize) {
        if (out.full()) {
            return QX_ERROR_LENGTH;
        }
        formatRecordText(out, valueType, data + offset, decimals, &frequency);
    }
    return QX_SUCCESS;
}

// Writes the path line and then as many whole records as fit. The caller continues from data +
// *consumed, and each further piece repeats the path line. If three 8-byte records are given and
// the third does not fit, *consumed is 16. When not even the first fits, the result is still
// QX_SUCCESS with *consumed at 0, so progress must be judged by that count.
int formatSampleBlockTextPiece(const std::string& path, const std::uint16_t* precision,
                               std::uint16_t valueType, std::uint8_t* buffer,
                               std::uint32_t outCapacity, std::uint32_t* outLength,
                               const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t* consumed) {
    *consumed = 0;
    const std::uint32_t recordSize = textRecordSize(valueType);
    // Data without a record size cannot be resumed in the middle, so all of it counts as consumed,
    // whatever the call below returns.
    if (recordSize == 0) {
        *consumed = length;
        return formatSampleBlockText(path, precision, valueType, buffer, outCapacity, outLength,
                                     data, length);
    }
    TextOut out{buffer, outCapacity, outLength};
    const std::uint32_t start = *outLength;
    formatPathText(out, path);
    out.lineEnd();
    if (*outLength < 2 || buffer[*outLength - 2] != '\r' || buffer[*outLength - 1] != '\n') {
        *outLength = start;  // not even the path line fits
        return QX_ERROR_LENGTH;
    }
    const std::int32_t decimals = decimalsOf(precision);
    RepeatedNumberText frequency;
    // Impedance records add nothing to the output, so a missing line end is no sign of a cut for
    // them; they are passed over and counted as consumed.
    const bool hasText = valueType != QX_VALUE_TYPE_IMPEDANCE_SAMPLE;
    std::uint32_t offset = 0;
    const bool demod = valueType == QX_VALUE_TYPE_DEMOD_SAMPLE;
    for (; length - offset >= recordSize; offset += recordSize) {
        if (demod && formatDemodSampleTextWhole(out, data + offset, &frequency)) {
            continue;  // the whole line, CR LF included
        }
        // Marks where this record's line begins, so that a cut line can be withdrawn. Requiring at
        // least 2 new bytes keeps the CR LF of the preceding line from being taken for this
        // record's own.
        const std::uint32_t before = *outLength;
        formatRecordText(out, valueType, data + offset, decimals, &frequency);
        // Every record line ends with CR LF, which is written only when both bytes fit and
        // nothing before it was cut: a line without it did not fit whole.
        if (hasText && (*outLength - before < 2 || buffer[*outLength - 2] != '\r' ||
                        buffer[*outLength - 1] != '\n')) {
            *outLength = before;
            break;
        }
    }
    *consumed = offset;
    return QX_SUCCESS;
}
}  // namespace trlab
