// The text forms of values and stream blocks sent to ASCII sessions, and the number
// routines they use. Characters are written straight into the caller's buffer, without
// allocation, locale or format strings, and never past its capacity: a CR LF line end is
// written only when both bytes fit, the labels of the scope line only when the whole label
// fits; the text carries no terminating zero byte.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

// SingleFormatter of the ASCII interface: "<path>: <value>" and the value's line end.
// Doubles get the endpoint's precision as decimals (10 without one). Never fails: text that
// does not fit is cut at the buffer end.
int formatSampleText(const std::string& path, const std::uint16_t* precision,
                     std::uint16_t reference, std::uint16_t valueType, std::uint8_t* out,
                     std::uint32_t outCapacity, std::uint32_t* outLength, const std::uint8_t* value,
                     std::uint32_t valueLength);

// BlockFormatter of the ASCII interface: "<path>:" CR LF, then one line per record. Returns
// QX_ERROR_LENGTH (0x8010) when the buffer filled up; the text so far stays in it.
int formatSampleBlockText(const std::string& path, const std::uint16_t* precision,
                          std::uint16_t valueType, std::uint8_t* out, std::uint32_t outCapacity,
                          std::uint32_t* outLength, const std::uint8_t* data, std::uint32_t length);

// Bytes per record of a stream block of this value type; 0 for types whose block is not a
// sequence of records (byte arrays) or that have no block text.
std::uint32_t textRecordSize(std::uint16_t valueType);

// The same text for as many whole records from the start of the data as fit: "<path>:" CR LF
// and their lines, never a cut line. *consumed is set to the bytes of the records written
// (the rest is for a further piece). A block that is not a sequence of records (byte arrays)
// is formatted whole as by formatSampleBlockText, with *consumed = length. Returns
// QX_ERROR_LENGTH, with the output as it was, when not even the path line fits.
int formatSampleBlockTextPiece(const std::string& path, const std::uint16_t* precision,
                               std::uint16_t valueType, std::uint8_t* out,
                               std::uint32_t outCapacity, std::uint32_t* outLength,
                               const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t* consumed);

// Where a line piece appends: buffer, capacity and the running length.
struct TextOut {
    std::uint8_t* buffer;
    std::uint32_t capacity;
    std::uint32_t* length;

    std::uint32_t room() const { return *length < capacity ? capacity - *length : 0; }
    bool full() const { return *length >= capacity; }
    // One character, when there is room.
    void put(char c);
    // As many characters of text as fit.
    void put(const char* text);
    // CR LF, only when both fit.
    void lineEnd();
};

void formatPathText(TextOut out, const std::string& path);
void formatDoubleText(TextOut out, double value, std::int32_t decimals);
void formatIntegerText(TextOut out, std::int64_t value);
void formatTimestampText(TextOut out, std::uint64_t timestamp);
void formatDemodSampleText(TextOut out, const std::uint8_t* record);  // 40 bytes read
void formatAuxInSampleText(TextOut out, const std::uint8_t* record);  // 24 bytes read
void formatDIOSampleText(TextOut out, const std::uint8_t* record);    // 12 bytes read
void formatScopeWaveText(TextOut out, const std::uint8_t* record);    // 20 bytes read
// Chunks of {u32 n, n bytes}; a chunk is cut at the end of the data. Ends with a single LF.
void formatByteArrayText(TextOut out, const std::uint8_t* data, std::uint32_t length);
// kind u32, then the name up to its zero byte (at most 32 bytes, never past length).
void formatDeviceEventText(TextOut out, const std::uint8_t* event, std::uint32_t length);

// Plain positional form, rounded half up on the magnitude, never an exponent: 2.5 with 0
// decimals gives "3", -0.001 with 2 gives "-0.00", infinities "inf", NaN "nan". Writes at
// most room characters and returns how many it wrote.
int formatDouble(double value, std::int32_t decimals, char* out, std::int32_t room);

// The decimal digits of value (at least 0), each written only while *count is below room;
// adds the digits written to *count and returns the position after the last one.
char* formatInt64Digits(std::int64_t value, char* out, std::int32_t* count, std::int32_t room);
char* formatUInt32Digits(std::uint32_t value, char* out, std::int32_t* count, std::int32_t room);
char* formatUInt64Digits(std::uint64_t value, char* out, std::int32_t* count, std::int32_t room);

}  // namespace trlab
