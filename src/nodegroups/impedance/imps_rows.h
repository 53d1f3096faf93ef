// The nodes of one impedance analyser instance IMPS/n as data: the instance node and every
// node below it, in the order the group builder adds them (each branch right before its
// children), with names, order indices, node kinds, descriptions and shadow lengths. No IMPS
// node maps to a device register: every leaf is an endpoint with range kNoRange, whose shadow
// holds the value the instance's impedance module last confirmed.
//
// Ownership: the rows are static constants; their option tables are process-wide statics.
// Lifetime: compile-time data; the tables live until the process ends.
// Thread-safety: read-only; describing touches only the node described.
#pragma once

#include <cstdint>
#include <span>

#include "nodegroups/node_table.h"

namespace trlab {

// Row 0 is the instance node (level 0, named by its number); rows 1.. follow in build order.
std::span<const NodeRow> impsInstanceRows();

// Node kinds of the IMPS nodes (the tree's numbering; the module parameter ids behind the
// leaves are in imps_callbacks.cpp). 212 and 256 belong to no node.
inline constexpr NodeKind_enum kImpsInstance = 184;
inline constexpr NodeKind_enum kImpsEnable = 185;
inline constexpr NodeKind_enum kImpsModel = 186;
inline constexpr NodeKind_enum kImpsFreq = 187;
inline constexpr NodeKind_enum kImpsCurrent = 188;
inline constexpr NodeKind_enum kImpsCurrentInputSelect = 189;
inline constexpr NodeKind_enum kImpsCurrentDemodSelect = 190;
inline constexpr NodeKind_enum kImpsCurrentInvert = 191;
inline constexpr NodeKind_enum kImpsCurrentRange = 192;
inline constexpr NodeKind_enum kImpsVoltage = 193;
inline constexpr NodeKind_enum kImpsVoltageInputSelect = 194;
inline constexpr NodeKind_enum kImpsVoltageDemodSelect = 195;
inline constexpr NodeKind_enum kImpsVoltageInvert = 196;
inline constexpr NodeKind_enum kImpsVoltageRange = 197;
inline constexpr NodeKind_enum kImpsAc = 198;
inline constexpr NodeKind_enum kImpsDemod = 199;
inline constexpr NodeKind_enum kImpsOscSelect = 200;
inline constexpr NodeKind_enum kImpsHarmonic = 201;
inline constexpr NodeKind_enum kImpsOrder = 202;
inline constexpr NodeKind_enum kImpsTimeconstant = 203;
inline constexpr NodeKind_enum kImpsSinc = 204;
inline constexpr NodeKind_enum kImpsRate = 205;
inline constexpr NodeKind_enum kImpsFilter = 206;
inline constexpr NodeKind_enum kImpsApplication = 207;
inline constexpr NodeKind_enum kImpsInterpolation = 208;
inline constexpr NodeKind_enum kImpsImpedanceRange = 209;
inline constexpr NodeKind_enum kImpsMaxBw = 210;
inline constexpr NodeKind_enum kImpsOmegaSuppression = 211;
inline constexpr NodeKind_enum kImpsBias = 213;
inline constexpr NodeKind_enum kImpsBiasEnable = 214;
inline constexpr NodeKind_enum kImpsBiasValue = 215;
inline constexpr NodeKind_enum kImpsAuto = 216;
inline constexpr NodeKind_enum kImpsAutoBW = 217;
inline constexpr NodeKind_enum kImpsAutoInputRange = 218;
inline constexpr NodeKind_enum kImpsAutoOutput = 219;
inline constexpr NodeKind_enum kImpsAutoSuppress = 220;
inline constexpr NodeKind_enum kImpsCalib = 221;
inline constexpr NodeKind_enum kImpsCalibCableLength = 222;
inline constexpr NodeKind_enum kImpsCalibUser = 223;
inline constexpr NodeKind_enum kImpsCalibUserEnable = 224;
inline constexpr NodeKind_enum kImpsCalibUserValid = 225;
inline constexpr NodeKind_enum kImpsCalibUserActive = 226;
inline constexpr NodeKind_enum kImpsCalibUserInfo = 227;
inline constexpr NodeKind_enum kImpsCalibUserStore = 228;
inline constexpr NodeKind_enum kImpsCalibUserData = 229;
inline constexpr NodeKind_enum kImpsCalibInternal = 230;
inline constexpr NodeKind_enum kImpsCalibInternalEnable = 231;
inline constexpr NodeKind_enum kImpsCalibInternalValid = 232;
inline constexpr NodeKind_enum kImpsCalibInternalStore = 233;
inline constexpr NodeKind_enum kImpsCalibInternalData = 234;
inline constexpr NodeKind_enum kImpsCalibInternalInfo = 235;
inline constexpr NodeKind_enum kImpsCalibInternalActive = 236;
inline constexpr NodeKind_enum kImpsConf = 237;
inline constexpr NodeKind_enum kImpsConfSuppression = 238;
inline constexpr NodeKind_enum kImpsConfSuppressionEnable = 239;
inline constexpr NodeKind_enum kImpsConfSuppressionRatio = 240;
inline constexpr NodeKind_enum kImpsConfOpendetect = 241;
inline constexpr NodeKind_enum kImpsConfOpendetectEnable = 242;
inline constexpr NodeKind_enum kImpsConfOpendetectRatio = 243;
inline constexpr NodeKind_enum kImpsConfUnderflow = 244;
inline constexpr NodeKind_enum kImpsConfUnderflowEnable = 245;
inline constexpr NodeKind_enum kImpsConfUnderflowRatio = 246;
inline constexpr NodeKind_enum kImpsConfCompensation = 247;
inline constexpr NodeKind_enum kImpsConfCompensationEnable = 248;
inline constexpr NodeKind_enum kImpsConfCompensationRatio = 249;
inline constexpr NodeKind_enum kImpsMode = 250;
inline constexpr NodeKind_enum kImpsOutput = 251;
inline constexpr NodeKind_enum kImpsOutputOn = 252;
inline constexpr NodeKind_enum kImpsOutputRange = 253;
inline constexpr NodeKind_enum kImpsOutputDemod = 254;
inline constexpr NodeKind_enum kImpsOutputSelect = 255;
inline constexpr NodeKind_enum kImpsOutputAmplitude = 257;
inline constexpr NodeKind_enum kImpsSample = 258;

// Shadow lengths of the leaves by the value they hold: integers and Booleans one 32-bit word,
// doubles 8 bytes, byte arrays none (the data lives in the module), the impedance sample its
// whole 80-byte record.
inline constexpr std::uint32_t kImpsWordBytes = 4;
inline constexpr std::uint32_t kImpsDoubleBytes = 8;
inline constexpr std::uint32_t kImpsByteArrayBytes = 0;
inline constexpr std::uint32_t kImpsSampleBytes = 80;

}  // namespace trlab
