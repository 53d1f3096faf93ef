/*
 * Rebuilds printed text from a sequence of packets. handlePacket chooses by state_ and tag:
 * strings of a list are printed as they come, while a format is kept in text_ and has its
 * conversions replaced in place, one per argument packet. scan_ and remaining_ carry the position
 * and the outstanding count from packet to packet. After the last argument finishLiterals resolves
 * what is left, and emitOutput logs the text and passes it to the sink. A failing handler or an
 * unexpected tag drops the unfinished text and leaves the decoder idle.
 */
#include "nodegroups/cpus_and_accessories/cpu_printf_decoder.h"

#include <bit>
#include <boost/format.hpp>
#include <cstring>
#include <exception>
#include <utility>

#include "device/device_log.h"
#include "device/log_text.h"
#include "foundations/log_summary.h"

namespace trlab {
namespace {

// These characters end a directive that consumes an argument. nextDirective also stops at '%' and
// 'n', which consume none.
constexpr std::string_view kConversionChars = "EFGXcdefgiopsux";

std::uint32_t wordAt(const std::uint8_t* p) {
    // Built byte by byte, so neither the pointer's alignment nor the host's byte order matters.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// `length` bytes of a text packed from `offset` of the payload: every whole word from there
// to the payload's end has its bytes reversed first. The caller has checked that
// offset + length lies within the payload.
std::string unpackText(const std::uint8_t* payload, std::uint32_t payloadLength,
                       std::uint32_t offset, std::uint32_t length) {
    // The region runs to the payload's end, not just over `length` bytes, because the last word
    // must be whole before it is reversed. The fifth byte of "Hello" arrives as the last byte of
    // the second word; cutting to five bytes first would lose it.
    std::string region(reinterpret_cast<const char*>(payload) + offset, payloadLength - offset);
    for (std::size_t i = 0; i + 4 <= region.size(); i += 4) {
        std::swap(region[i], region[i + 3]);
        std::swap(region[i + 1], region[i + 2]);
    }
    region.resize(length);
    return region;
}

// A directive found in a text: [start, end) with its closing character.
struct Directive {
    // npos marks "nothing found", so a default Directive ends the callers' loops.
    std::size_t start = std::string::npos;
    std::size_t end = 0;
    char closing = 0;

    bool found() const { return start != std::string::npos; }
    bool isConversion() const { return kConversionChars.find(closing) != std::string_view::npos; }
};

// The next directive at or after `from`; an unterminated "%" is plain text.
Directive nextDirective(const std::string& text, std::size_t from) {
    for (std::size_t p = text.find('%', from); p != std::string::npos; p = text.find('%', p + 1)) {
        // Whatever stands between '%' and a closing character is taken as flags, width and
        // precision: "%5.2f" closes at 'f', "%%" at once, and "50% done" holds the directive "%
        // d".
        for (std::size_t q = p + 1; q < text.size(); ++q) {
            const char c = text[q];
            if (c == '%' || c == 'n' || kConversionChars.find(c) != std::string_view::npos) {
                return Directive{p, q + 1, c};
            }
        }
        // A later '%' would itself have closed this one, so no directive can follow and the search
        // ends here.
        return Directive{};
    }
    return Directive{};
}

// Widths and precisions come from the device; one beyond this would have the renderer
// allocate whatever the device asks for.
constexpr std::uint64_t kMaxFieldWidth = 4096;

bool fieldsWithinLimit(const std::string& directive) {
    std::uint64_t number = 0;
    for (const char c : directive) {
        if (c >= '0' && c <= '9') {
            // Each run of digits is a number of its own: "%12.3f" checks 12 and then 3. Testing
            // after every digit also keeps the sum from overflowing on a long run.
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
            if (number > kMaxFieldWidth) {
                return false;
            }
        } else {
            number = 0;
        }
    }
    return true;
}

}  // namespace

qxRTKPrintf::qxRTKPrintf(Output output) : output_(std::move(output)) {}

QXResult_enum qxRTKPrintf::handlePacket(std::uint32_t address, const std::uint8_t* data,
                                        std::uint32_t length) {
    // The address and tag words take the first eight bytes.
    if (data == nullptr || length < 8) {
        return QX_ERROR_LENGTH;
    }
    // A block that does not begin with its own address is not a printf packet; it is skipped and
    // the state stays as it was.
    if (wordAt(data) != address) {
        return QX_SUCCESS;
    }
    const std::uint32_t tag = wordAt(data + 4);
    const std::uint8_t* payload = data + 8;
    const std::uint32_t payloadLength = length - 8;

    switch (state_) {
        case kIdle:
            if (tag == kStringListHeader) {
                if (payloadLength < 4) {
                    return QX_ERROR_LENGTH;
                }
                remaining_ = wordAt(payload);
                // An empty list has no strings to wait for, so the next packet may start a new
                // text at once.
                state_ = remaining_ > 0 ? kStringsPending : kIdle;
                return QX_SUCCESS;
            }
            if (tag == kFormat) {
                return readFormat(payload, payloadLength);
            }
            return QX_ERROR_LENGTH;
        case kStringsPending:
            if (tag == kString) {
                const QXResult_enum result = printString(payload, payloadLength);
                if (result != QX_SUCCESS) {
                    // This covers a failed output too: the rest of the list is then refused as out
                    // of sequence.
                    state_ = kIdle;
                }
                return result;
            }
            // The unexpected packet is used up by the error. Even a valid format header is not
            // taken as a new start here; the sender has to send it again.
            state_ = kIdle;
            return QX_ERROR_LENGTH;
        case kArgumentsPending:
            if (tag == kDoubleArgument || tag == kIntegerArgument || tag == kStringArgument) {
                const QXResult_enum result = applyArgument(payload, payloadLength, tag);
                if (result != QX_SUCCESS) {
                    state_ = kIdle;
                }
                return result;
            }
            state_ = kIdle;
            return QX_ERROR_LENGTH;
    }
    state_ = kIdle;
    return QX_ERROR_LENGTH;
}

QXResult_enum qxRTKPrintf::readFormat(const std::uint8_t* payload, std::uint32_t length) {
    // Going idle first means that each error return below leaves the decoder ready for a new text.
    state_ = kIdle;
    if (length < 8) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t declared = wordAt(payload);
    const std::uint32_t textLength = wordAt(payload + 4);
    // The sum is made in 64 bits, since a device length such as 0xFFFFFFFF would wrap in 32 and
    // pass the check.
    if (std::uint64_t{8} + textLength > length) {
        return QX_ERROR_LENGTH;
    }
    text_ = unpackText(payload, length, 8, textLength);
    scan_ = 0;
    // The two counts must agree, or the decoder would wait for arguments that have no conversion,
    // or finish with conversions unfilled.
    if (countConversions(text_) != declared) {
        return QX_ERROR_LENGTH;
    }
    remaining_ = declared;
    if (declared == 0) {
        // Nothing to wait for: the format is the whole text.
        finishLiterals(0);
        return emitOutput(text_);
    }
    state_ = kArgumentsPending;
    return QX_SUCCESS;
}

std::uint32_t qxRTKPrintf::countConversions(const std::string& text) {
    std::uint32_t count = 0;
    // Resuming at s.end steps over the second '%' of a pair, so "%%d" counts as no conversion.
    for (Directive s = nextDirective(text, 0); s.found(); s = nextDirective(text, s.end)) {
        count += s.isConversion() ? 1 : 0;
    }
    return count;
}

void qxRTKPrintf::finishLiterals(std::size_t from) {
    for (Directive s = nextDirective(text_, from); s.found(); s = nextDirective(text_, from)) {
        if (s.closing == '%') {
            text_.replace(s.start, s.end - s.start, "%");
            // The search goes on behind the '%' just written; otherwise "%%d", now "%d", would be
            // read as a conversion.
            from = s.start + 1;
        } else if (s.closing == 'n') {
            text_.erase(s.start, s.end - s.start);
            from = s.start;
        } else {
            from = s.end;
        }
    }
}

QXResult_enum qxRTKPrintf::applyArgument(const std::uint8_t* payload, std::uint32_t length,
                                         std::uint32_t tag) {
    // scan_ lies behind the last rendered argument, so a '%' inside a string argument is never
    // taken for a directive.
    std::size_t from = scan_;
    Directive s;
    for (;;) {
        s = nextDirective(text_, from);
        if (!s.found()) {
            return QX_SUCCESS;  // no conversion left: the argument is ignored
        }
        if (s.isConversion()) {
            break;
        }
        if (s.closing == '%') {
            text_.replace(s.start, s.end - s.start, "%");
            from = s.start + 1;
        } else {
            text_.erase(s.start, s.end - s.start);
            from = s.start;
        }
    }

    const std::string directive = text_.substr(s.start, s.end - s.start);
    // This must come before Boost.Format sees the directive, because rendering is what would
    // allocate the width.
    if (!fieldsWithinLimit(directive)) {
        reportFormatError(directive);
        return QX_ERROR_LENGTH;
    }
    std::string rendered;
    try {
        // Boost.Format, not printf: an instrument's directive cannot overrun its argument.
        boost::format format(directive);
        // The closing character decides which argument tag and minimum length are acceptable. A
        // mismatch returns an error, upon which handlePacket goes idle.
        switch (s.closing) {
            case 'E':
            case 'F':
            case 'G':
            case 'e':
            case 'f':
            case 'g': {
                if (tag != kDoubleArgument || length < 8) {
                    return QX_ERROR_LENGTH;
                }
                // The high word comes first: 0x3FF80000 followed by 0 is 1.5.
                const std::uint64_t bits =
                    (std::uint64_t{wordAt(payload)} << 32) | std::uint64_t{wordAt(payload + 4)};
                format % std::bit_cast<double>(bits);
                break;
            }
            case 'd':
            case 'i':
                if (tag != kIntegerArgument || length < 4) {
                    return QX_ERROR_LENGTH;
                }
                // The cast gives the word its sign: 0xFFFFFFFF prints as -1 here, but as
                // 4294967295 with "%u" below.
                format % static_cast<std::int32_t>(wordAt(payload));
                break;
            case 's': {
                if (tag != kStringArgument || length < 4) {
                    return QX_ERROR_LENGTH;
                }
                const std::uint32_t textLength = wordAt(payload);
                if (std::uint64_t{4} + textLength > length) {
                    return QX_ERROR_LENGTH;
                }
                format % unpackText(payload, length, 4, textLength);
                break;
            }
            default:  // X c o p u x
                if (tag != kIntegerArgument || length < 4) {
                    return QX_ERROR_LENGTH;
                }
                format % wordAt(payload);
                break;
        }
        rendered = format.str();
    } catch (const std::exception&) {
        // Boost.Format throws on a directive it cannot parse. The sink gets a marker text, and the
        // error returned here stands whatever the sink answers.
        reportFormatError(directive);
        return QX_ERROR_LENGTH;
    }

    text_.replace(s.start, s.end - s.start, rendered);
    // With "a=%d b=%d" and the argument 12, text_ becomes "a=12 b=%d" and scan_ becomes 4.
    scan_ = s.start + rendered.size();
    if (--remaining_ > 0) {
        return QX_SUCCESS;
    }
    // Literals ahead of a conversion were resolved on the way to it; those behind the last one are
    // still raw.
    finishLiterals(scan_);
    state_ = kIdle;
    return emitOutput(text_);
}

QXResult_enum qxRTKPrintf::printString(const std::uint8_t* payload, std::uint32_t length) {
    if (length < 4) {
        return QX_ERROR_LENGTH;
    }
    const std::uint32_t textLength = wordAt(payload);
    if (std::uint64_t{4} + textLength > length) {
        return QX_ERROR_LENGTH;
    }
    // Counted only after the length checks. The last string sets idle before the output runs, so
    // the sequence is complete whatever the sink returns.
    if (--remaining_ == 0) {
        state_ = kIdle;
    }
    return emitOutput(unpackText(payload, length, 4, textLength));
}

QXResult_enum qxRTKPrintf::reportFormatError(const std::string& directive) {
    // Summed: an instrument may send the same faulty text at any rate.
    ProcessLogSummary().note(LogSummaryKind::DeviceDataUnhandled, LogSummary::kNoSession, 1,
                             "format error in printf");
    deviceLog(logging::debug, "error in string \"" + escapeForLog(text_) + "\" at \"" +
                                  escapeForLog(directive) + "\"");
    return emitOutput("[qxRTKPrintf format error]");
}

QXResult_enum qxRTKPrintf::emitOutput(const std::string& text) {
    deviceLog(logging::debug, "STDOUT: \"" + escapeForLog(text) + "\"");
    // Without a sink the text is only logged, which counts as success.
    return output_ ? output_(text) : QX_SUCCESS;
}

}  // namespace trlab
