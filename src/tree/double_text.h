// The positional decimal text of a double that ASCII sessions receive. The text is defined
// by a digit-by-digit floating-point loop (formatDoubleStepwise): the half unit of the last
// decimal is added, then each digit is taken off in floating point, rounding at every step.
// That is not correct rounding, and clients see its exact bytes, so the fast formatter
// reproduces the loop's arithmetic exactly instead of rounding the value itself.
//
// Ownership: none; the caller owns the output buffer. Lifetime: n/a.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace trlab {

// The longest text formatDoubleFast writes: sign, 16 whole digits, point and 17 decimals;
// and the room it needs, as it stores whole 8-byte words.
inline constexpr int kDoubleFastTextMax = 35;
inline constexpr int kDoubleFastRoom = kDoubleFastTextMax + 8;

// The defining loop: "inf" and "nan" for infinities (either sign) and NaN, "-" for a
// negative value, then the whole digits ("0" below one) and, with decimals > 0, the point
// and that many decimals. Writes at most room characters (a prefix of the full text) and
// returns how many it wrote; room <= 0 writes nothing. Slow: kept for the values the fast
// formatter does not cover and as the reference it is checked against.
int formatDoubleStepwise(double value, std::int32_t decimals, char* out, std::int32_t room);

// The same text as formatDoubleStepwise with unlimited room, for the values whose loop it
// reproduces exactly: infinities, NaN, and finite values with decimals up to 17 whose
// magnitude plus the half unit 0.5e-decimals is below 2^53 (negative decimals count as 0).
// Returns the length of the text, at most kDoubleFastTextMax, or -1 with nothing written for
// any other value. out must have kDoubleFastRoom bytes of room; the bytes after the text, up
// to that, may be overwritten.
int formatDoubleFast(double value, std::int32_t decimals, char* out);

// The same with the decimals fixed, for the stream fields (made for 5, 9 and 10): quicker.
template <std::int32_t Decimals>
int formatDoubleFastFixed(double value, char* out);
extern template int formatDoubleFastFixed<5>(double value, char* out);
extern template int formatDoubleFastFixed<9>(double value, char* out);
extern template int formatDoubleFastFixed<10>(double value, char* out);

}  // namespace trlab
