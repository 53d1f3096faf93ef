/*
 * Describes the node tree of one impedance analyser instance as constant data. The small option
 * arrays come first, and the rows of kImpsRows point at tables built from them through
 * optionTable<>. The rows are laid out depth first, so a row belongs to the nearest earlier row
 * whose level is one lower. The .order index is separate from the row position: FREQ has order 3
 * but stands after IMPEDANCERANGE with order 11. Rows whose description is not spelled out in
 * place, or not completely, name a describeMore function that works on the TreeNode.
 * impsInstanceRows() hands the finished table out as a read-only span.
 */
#include "nodegroups/impedance/imps_rows.h"

#include "nodegroups/demodulators/demods.h"

namespace trlab {
namespace {

// clang-format off
constexpr NodeOptionSpec kEnableOptions[] = {{"Impedance stream off", 0},
                                             {"Impedance stream on", 1}};
// The MODEL row states its limits separately as .from 0 and .to 4, which match the five values
// here. A sixth model therefore needs both a new entry and a higher .to. The row gives no default,
// so nothing in this table says which model applies first.
constexpr NodeOptionSpec kModelOptions[] = {
    {"R parallel C", 0}, {"R+C", 1}, {"R+L", 2}, {"GB", 3}, {"D+C", 4}};
// Like the other on/off rows, the AC row carries the unit "Boolean", a default and this table, but
// no .from or .to. The two entries are what spells out the legal values 0 and 1.
constexpr NodeOptionSpec kAcOptions[] = {{"Input AC coupling off", 0},
                                         {"Input AC coupling on", 1}};
// Used by VOLTAGE/INPUTSELECT. The number in each label equals the option value, and the row
// limits it with .from 0 and .to 1, so a further input would have to be added in the table and in
// the limits together.
constexpr NodeOptionSpec kVoltageInputOptions[] = {{"Signal input 0", 0}, {"Signal input 1", 1}};
// Used by VOLTAGE/INVERT, whose default of 0 selects "Inversion off". Voltage and current have
// separate INVERT nodes, so each signal's sign is set on its own.
constexpr NodeOptionSpec kVoltageInvertOptions[] = {{"Inversion off", 0}, {"Inversion on", 1}};
// Has the same content as kVoltageInputOptions but is a distinct array, so optionTable<> yields a
// separate table for it. The labels of the current input can thus change without touching the
// voltage input. Neither INPUTSELECT row has a default, whereas the DEMODSELECT rows do: 0 for
// voltage and 1 for current, so the two signals start on different demodulators.
constexpr NodeOptionSpec kCurrentInputOptions[] = {{"Signal input 0", 0}, {"Signal input 1", 1}};
// Used by CURRENT/INVERT. It repeats the voltage texts on purpose of independence only in the
// data: a change here reaches the current node and leaves the voltage node as it is.
constexpr NodeOptionSpec kCurrentInvertOptions[] = {{"Inversion off", 0}, {"Inversion on", 1}};
// The option value is the filter order itself, so the list starts at 1 and not at 0. Each order
// adds 6 dB/oct: the row's default of 4 stands for 4 * 6 = 24 dB/oct, and the upper limit of 8 for
// 48 dB/oct. The ORDER row repeats the bounds as .from 1 and .to 8, and these must follow any
// change to the list.
constexpr NodeOptionSpec kOrderOptions[] = {
    {"6 dB/oct slope", 1},  {"12 dB/oct slope", 2}, {"18 dB/oct slope", 3},
    {"24 dB/oct slope", 4}, {"30 dB/oct slope", 5}, {"36 dB/oct slope", 6},
    {"42 dB/oct slope", 7}, {"48 dB/oct slope", 8}};
// Used by DEMOD/SINC. That row and ORDER are described in place, while OSCSELECT, HARMONIC,
// TIMECONSTANT and RATE in the same branch leave their texts to describeMore functions and give
// only position, kind, endpoint flag and length here.
constexpr NodeOptionSpec kSincOptions[] = {{"Sinc filtering disabled", 0},
                                           {"Sinc filtering enabled", 1}};
// Used by the level 1 node FILTER, which is a leaf of its own and not part of the DEMOD branch
// with the low-pass settings. Its unit is "Index" and not "Boolean", since the two values name
// modes and not an off/on state.
constexpr NodeOptionSpec kFilterOptions[] = {{"Application Mode", 0}, {"Advanced Mode", 1}};
// With a single entry, the APPLICATION row has .from and .to both at 0, so 0 is the one value in
// its range. Adding an application means raising .to as well, or the new value lies outside the
// limits.
constexpr NodeOptionSpec kApplicationOptions[] = {{"Any", 0}};
// The value chosen here is bounded by .from 0 and .to 1 in the INTERPOLATION row. PCHIP is a cubic
// interpolation that keeps the shape of the data and does not overshoot between monotonic points,
// unlike an ordinary cubic spline.
constexpr NodeOptionSpec kInterpolationOptions[] = {
    {"Linear", 0}, {"Piecewiese Cubic Hermite (PCHIP)", 1}};
// The value is an index into decades and not the range itself: index k stands for 100 * 10^k.
// Index 0 gives 100, index 3 gives 100k, and index 8 gives 10^10, which is the 10G entry. The
// IMPEDANCERANGE row carries no unit and limits the index to 0 through 8, so the labels are the
// only place where the magnitude appears.
constexpr NodeOptionSpec kImpedanceRangeOptions[] = {
    {"100", 0}, {"1k", 1},    {"10k", 2}, {"100k", 3}, {"1M", 4},
    {"10M", 5}, {"100M", 6},  {"1G", 7},  {"10G", 8}};
// Used by AUTO/BW with a default of 0. The limit in MAXBANDWIDTH is a separate level 1 node
// holding a double in Hz, so this table covers just the switch.
constexpr NodeOptionSpec kAutoBWOptions[] = {{"Auto BW off", 0}, {"Auto BW on", 1}};
// This is a three-way choice, so the INPUTRANGE row has no "Boolean" unit although its siblings in
// the AUTO branch do. Its default is 1, "Auto". The RANGE nodes under VOLTAGE and CURRENT describe
// their values as those of manual mode, which is option 0 here.
constexpr NodeOptionSpec kAutoInputRangeOptions[] = {
    {"Manual", 0}, {"Auto", 1}, {"Impedance", 2}};
// Used by AUTO/OUTPUT, which concerns the amplitude. It is a different node from OUTPUT/ON, which
// switches the output itself, and both have a default of 0.
constexpr NodeOptionSpec kAutoOutputOptions[] = {{"Auto output off", 0},
                                                 {"Auto output on", 1}};
// The texts describe a request with a limited life: 1 suppresses the automatic functions for the
// next 30 s, and 0 reads as nothing pending. The SUPPRESS row fits this by leaving out .setting,
// which the other three leaves of the AUTO branch set to true. Keep it that way, since a passing
// request is not a configuration value.
constexpr NodeOptionSpec kAutoSuppressOptions[] = {{"No suppress pending", 0},
                                                   {"Suppress auto the next 30s", 1}};
// Used by BIAS/ENABLE. The voltage itself is in BIAS/VALUE, a double in V with no default in its
// row, so switching and level are two separate nodes.
constexpr NodeOptionSpec kBiasEnableOptions[] = {{"Bias off", 0}, {"Bias on", 1}};
// For the values 1 to 3 the number equals the cable length in metres, and 0 means no length is
// selected. The row has neither a unit nor limits, so the labels carry that meaning; the default
// is 0, "Off".
constexpr NodeOptionSpec kCableLengthOptions[] = {{"Off", 0}, {"1m", 1}, {"2m", 2}, {"3m", 3}};
// Used by CALIB/USER/ENABLE, the only leaf of the USER branch marked as a setting. Enabling is the
// request, while the separate ACTIVE and VALID nodes report state, so a value of 1 here does not
// by itself say that a calibration is in use.
constexpr NodeOptionSpec kUserEnableOptions[] = {{"User calibration off", 0},
                                                 {"User calibration on", 1}};
// STORE is an action expressed as an integer node: 1 asks for storing and 0 means no action. The
// row is readable and writable but not marked .setting, in the same way as AUTO/SUPPRESS.
constexpr NodeOptionSpec kUserStoreOptions[] = {{"No action", 0},
                                                {"Store user calibration", 1}};
// Used by a status node: the ACTIVE row fills in .read but no .write and no .setting. The labels
// are therefore worded as statements about the state and not as choices.
constexpr NodeOptionSpec kUserActiveOptions[] = {{"User calibration is inactive", 0},
                                                 {"User calibration is active", 1}};
// Like ACTIVE, the VALID node is described as read-only. It speaks about the calibration data,
// whereas ACTIVE speaks about the calibration being applied, so the two flags are kept as separate
// nodes. The default of 0 means "invalid".
constexpr NodeOptionSpec kUserValidOptions[] = {{"User Calibration data is invalid", 0},
                                                {"User Calibration data is valid", 1}};
// The INTERNAL branch has the same six leaf names as USER, but its own node kinds and partly
// different order indices: INFO is 5 here and 4 there, ACTIVE is 6 here and 3 there. Do not copy a
// row between the branches without checking .kind and .order.
constexpr NodeOptionSpec kInternalEnableOptions[] = {{"Internal calibration off", 0},
                                                     {"Internal calibration on", 1}};
// Used by CALIB/INTERNAL/STORE, again a writable node without .setting. Its order index is 3,
// while STORE in the USER branch has 5.
constexpr NodeOptionSpec kInternalStoreOptions[] = {{"No action", 0},
                                                    {"Store internal calibration", 1}};
// Used by CALIB/INTERNAL/ACTIVE, which has a read type and no write type. Its row stands before
// VALID although its order index is 6 and that of VALID is 2.
constexpr NodeOptionSpec kInternalActiveOptions[] = {{"Internal calibration is inactive", 0},
                                                     {"Internal calibration is active", 1}};
// Used by CALIB/INTERNAL/VALID. The row holds a 32-bit word like the other flags, even though it
// only reports on the data, which is itself a byte array node with a length of 0.
constexpr NodeOptionSpec kInternalValidOptions[] = {{"Internal Calibration data is invalid", 0},
                                                    {"Internal Calibration data is valid", 1}};
// Each of the four CONFIDENCE branches pairs an ENABLE switch with a RATIO threshold. For
// suppression the default ratio is 10.0, while the other three use 1.0: with 10.0, the weaker
// model parameter is suppressed once its suppression ratio to the dominant one exceeds 10.
constexpr NodeOptionSpec kSuppressionEnableOptions[] = {{"Suppression analysis off", 0},
                                                        {"Suppression analysis on", 1}};
// Used by CONFIDENCE/OPENDETECT/ENABLE. The analysis is off by default, and its RATIO node keeps a
// default of 1.0 regardless of the switch.
constexpr NodeOptionSpec kOpendetectEnableOptions[] = {{"Open detect analysis off", 0},
                                                       {"Open detect analysis on", 1}};
// The COMPENSATION rows stand before those of UNDERFLOW, although their order indices are 4 and 3
// and their node kinds also run the other way round. The row position sets the build order, so
// sorting the table by .order or .kind would change the sequence in which nodes are added.
constexpr NodeOptionSpec kCompensationEnableOptions[] = {{"Compensation analysis off", 0},
                                                         {"Compensation analysis on", 1}};
// Used by CONFIDENCE/UNDERFLOW/ENABLE. The names ENABLE and RATIO recur in all four branches, so a
// leaf is told apart by its parent and its .kind, not by its name.
constexpr NodeOptionSpec kUnderflowEnableOptions[] = {{"Underflow analysis off", 0},
                                                      {"Underflow analysis on", 1}};
// Used by the level 1 node MODE. The labels are contact arrangements and not the stored numbers:
// value 0 means 2-point and value 1 means 4-point. The default is 0.
constexpr NodeOptionSpec kModeOptions[] = {{"2-Point", 0}, {"4-Point", 1}};
// Used by OUTPUT/ON, whose default of 0 is "Output off". The default range of 1 V in OUTPUT/RANGE
// is stated independently of this switch.
constexpr NodeOptionSpec kOutputOnOptions[] = {{"Output off", 0}, {"Output on", 1}};
// clang-format on

// The output range is chosen from doubles, which the constexpr option specs cannot hold.
void describeOutputRangeOptions(TreeNode& node) {
    // A function-local static is built once, on the first call, and C++ guarantees that this
    // happens once even if several threads arrive together. It then lives until the process ends,
    // so the node can be described repeatedly without rebuilding the table. The option values are
    // the ranges in volts and not indices, and the row's default of 1.0 corresponds to the third
    // entry.
    static const NodeDoubleOptionTable table{{"0.01 V range", 0.01, ""},
                                             {"0.1 V range", 0.1, ""},
                                             {"1 V range", 1.0, ""},
                                             {"10 V range", 10.0, ""}};
    // This function supplies only the options. Unit, precision, default and text of OUTPUT/RANGE
    // are in its row, which leaves .options unset because that field is used for the tables made
    // from constexpr specs. The row reaches this function through .describeMore.
    setOptions(node, table);
}

// Short names for the shadow lengths keep the rows compact. The .bytes of a leaf must match its
// value type: integer leaves use this one, 4 bytes. A wrong choice still compiles, since all
// lengths are plain std::uint32_t values.
constexpr std::uint32_t kWord = kImpsWordBytes;
// For leaves holding a double, 8 bytes. This also applies where the type is not visible in the
// row, as with TIMECONSTANT and RATE, which are described through describeMore.
constexpr std::uint32_t kDouble = kImpsDoubleBytes;
// This is 0, so INFO and DATA nodes reserve no shadow space for their contents. They still set
// .endpoint, so a length of 0 must not be taken as the sign of a branch node. SAMPLE uses
// kImpsSampleBytes directly, as the one leaf with a record.
constexpr std::uint32_t kBytes = kImpsByteArrayBytes;

// Both calibration data nodes, user and internal, carry this one description.
constexpr NodeRow kCalibDataDescription{.read = "byte array", .write = "byte array",
                                        .shortText = "Calibration data as JSON string."};

// Adapts the shared description to the function form that .describeMore expects, taking just the
// node. Both DATA rows name it and leave out the read and write types and the text, so a change to
// kCalibDataDescription reaches the user and the internal node together. Position, kind, endpoint
// flag and length stay in the individual rows, because those differ by node or are not part of the
// shared description.
void describeImpsCalibDataNode(TreeNode& node) {
    describeNodeRow(node, kCalibDataDescription);
}

// clang-format off
constexpr NodeRow kImpsRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = kImpsInstance,
     .shortText = "Nodes of a impedance analyzer."},
    {.level = 1, .name = "ENABLE", .order = 1, .kind = kImpsEnable, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kEnableOptions>,
     .shortText = "Enables the impedance data stream.", .endpoint = true, .bytes = kWord},
    {.level = 1, .name = "MODEL", .order = 2, .kind = kImpsModel, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .from = intValue(0),
     .to = intValue(4), .options = &optionTable<kModelOptions>,
     .shortText = "Impedance model select.", .endpoint = true, .bytes = kWord},
    {.level = 1, .name = "AC", .order = 6, .kind = kImpsAc, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kAcOptions>, .shortText = "Control input AC coupling.",
     .endpoint = true, .bytes = kWord},

    {.level = 1, .name = "VOLTAGE", .order = 5, .kind = kImpsVoltage,
     .shortText = "Nodes of a impedance voltage."},
    {.level = 2, .name = "INPUTSELECT", .order = 1, .kind = kImpsVoltageInputSelect,
     .setting = true, .read = "integer", .write = "integer", .unit = "Index",
     .from = intValue(0), .to = intValue(1), .options = &optionTable<kVoltageInputOptions>,
     .shortText = "Selects the index of the signal input for the impedance voltage demodulator.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "RANGE", .order = 4, .kind = kImpsVoltageRange, .setting = true,
     .read = "double", .write = "double", .precision = intValue(6),
     .shortText = "Voltage input range value in manual mode.", .endpoint = true,
     .bytes = kDouble},
    {.level = 2, .name = "DEMODSELECT", .order = 2, .kind = kImpsVoltageDemodSelect,
     .setting = true, .unit = "Index", .defaultValue = intValue(0),
     .shortText = "Index of the demodulator for the voltage impedance signal.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "INVERT", .order = 3, .kind = kImpsVoltageInvert, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kVoltageInvertOptions>,
     .shortText = "Invert the voltage signal of the impedance.", .endpoint = true,
     .bytes = kWord},

    {.level = 1, .name = "CURRENT", .order = 4, .kind = kImpsCurrent,
     .shortText = "Nodes of a impedance current."},
    {.level = 2, .name = "INPUTSELECT", .order = 1, .kind = kImpsCurrentInputSelect,
     .setting = true, .read = "integer", .write = "integer", .unit = "Index",
     .from = intValue(0), .to = intValue(1), .options = &optionTable<kCurrentInputOptions>,
     .shortText = "Selects the index of the signal input for the impedance current demodulator.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "RANGE", .order = 4, .kind = kImpsCurrentRange, .setting = true,
     .read = "double", .write = "double", .precision = intValue(6),
     .shortText = "Current input range value in manual mode.", .endpoint = true,
     .bytes = kDouble},
    {.level = 2, .name = "DEMODSELECT", .order = 2, .kind = kImpsCurrentDemodSelect,
     .setting = true, .unit = "Index", .defaultValue = intValue(1),
     .shortText = "Index of the demodulator for the current impedance signal.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "INVERT", .order = 3, .kind = kImpsCurrentInvert, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kCurrentInvertOptions>,
     .shortText = "Invert the current signal of the impedance.", .endpoint = true,
     .bytes = kWord},

    {.level = 1, .name = "DEMOD", .order = 7, .kind = kImpsDemod,
     .shortText = "Nodes of a impedance demodulator settings."},
    {.level = 2, .name = "OSCSELECT", .order = 1, .kind = kImpsOscSelect,
     .describeMore = describeOscSelectNode, .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "HARMONIC", .order = 2, .kind = kImpsHarmonic,
     .describeMore = describeHarmonicNode, .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "ORDER", .order = 3, .kind = kImpsOrder, .setting = true,
     .read = "integer", .write = "integer", .unit = "Order", .defaultValue = intValue(4),
     .from = intValue(1), .to = intValue(8), .options = &optionTable<kOrderOptions>,
     .shortText = "Selects the order of the low-pass filter.", .endpoint = true,
     .bytes = kWord},
    {.level = 2, .name = "TIMECONSTANT", .order = 4, .kind = kImpsTimeconstant,
     .describeMore = describeTimeConstantNode, .endpoint = true, .bytes = kDouble},
    {.level = 2, .name = "SINC", .order = 5, .kind = kImpsSinc, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kSincOptions>,
     .shortText = "Boolean value enabling Sinc filter functionality.", .endpoint = true,
     .bytes = kWord},
    {.level = 2, .name = "RATE", .order = 6, .kind = kImpsRate,
     .describeMore = describeRateNode, .endpoint = true, .bytes = kDouble},

    {.level = 1, .name = "FILTER", .order = 8, .kind = kImpsFilter, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .from = intValue(0),
     .to = intValue(1), .options = &optionTable<kFilterOptions>,
     .shortText = "Switches between application modes and advanced mode.", .endpoint = true,
     .bytes = kWord},
    {.level = 1, .name = "APPLICATION", .order = 9, .kind = kImpsApplication, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .from = intValue(0),
     .to = intValue(0), .options = &optionTable<kApplicationOptions>,
     .shortText = "Selection of the impedance application.", .endpoint = true,
     .bytes = kWord},
    {.level = 1, .name = "INTERPOLATION", .order = 10, .kind = kImpsInterpolation,
     .setting = true, .read = "integer", .write = "integer", .unit = "Index",
     .from = intValue(0), .to = intValue(1), .options = &optionTable<kInterpolationOptions>,
     .shortText = "Selection of the interpolation method.", .endpoint = true, .bytes = kWord},
    {.level = 1, .name = "IMPEDANCERANGE", .order = 11, .kind = kImpsImpedanceRange,
     .setting = true, .read = "integer", .write = "integer", .from = intValue(0),
     .to = intValue(8), .options = &optionTable<kImpedanceRangeOptions>,
     .shortText = "Selection of the impedance range.", .endpoint = true, .bytes = kWord},
    {.level = 1, .name = "FREQ", .order = 3, .kind = kImpsFreq, .setting = true,
     .read = "double", .write = "double", .unit = "Hz", .precision = intValue(5),
     .defaultValue = doubleValue(1000000.0), .from = doubleValue(0.0),
     .to = doubleValue(100000000.0), .shortText = "Control frequency to of the oscillator.",
     .endpoint = true, .bytes = kDouble},
    {.level = 1, .name = "MAXBANDWIDTH", .order = 12, .kind = kImpsMaxBw, .setting = true,
     .read = "double", .write = "double", .unit = "Hz", .precision = intValue(2),
     .shortText = "Maximum bandwidth value.", .endpoint = true, .bytes = kDouble},
    {.level = 1, .name = "OMEGASUPPRESSION", .order = 13, .kind = kImpsOmegaSuppression,
     .setting = true, .read = "double", .write = "double", .unit = "dB",
     .precision = intValue(2), .shortText = "Omega suppression value.", .endpoint = true,
     .bytes = kDouble},

    {.level = 1, .name = "AUTO", .order = 16, .kind = kImpsAuto,
     .shortText = "Nodes of a impedance auto."},
    {.level = 2, .name = "BW", .order = 1, .kind = kImpsAutoBW, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kAutoBWOptions>, .shortText = "Auto bandwidth.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "INPUTRANGE", .order = 2, .kind = kImpsAutoInputRange,
     .setting = true, .read = "integer", .write = "integer", .defaultValue = intValue(1),
     .options = &optionTable<kAutoInputRangeOptions>,
     .shortText = "Impedance input range select.", .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "OUTPUT", .order = 3, .kind = kImpsAutoOutput, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kAutoOutputOptions>,
     .shortText = "Automatic output amplitude control.", .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "SUPPRESS", .order = 4, .kind = kImpsAutoSuppress,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kAutoSuppressOptions>,
     .shortText = "If set to one suppress any impedance auto functionality the next 30s.",
     .endpoint = true, .bytes = kWord},

    {.level = 1, .name = "BIAS", .order = 15, .kind = kImpsBias,
     .shortText = "Nodes of a impedance bias."},
    {.level = 2, .name = "ENABLE", .order = 1, .kind = kImpsBiasEnable, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kBiasEnableOptions>, .shortText = "Enable bias.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "VALUE", .order = 2, .kind = kImpsBiasValue, .setting = true,
     .read = "double", .write = "double", .unit = "V", .precision = intValue(2),
     .shortText = "Bias value.", .endpoint = true, .bytes = kDouble},

    {.level = 1, .name = "CALIB", .order = 17, .kind = kImpsCalib,
     .shortText = "Nodes of a impedance calibration."},
    {.level = 2, .name = "CABLELENGTH", .order = 1, .kind = kImpsCalibCableLength,
     .setting = true, .read = "integer", .write = "integer", .defaultValue = intValue(0),
     .options = &optionTable<kCableLengthOptions>,
     .shortText = "Impedance calibration cable length compensation select.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "USER", .order = 2, .kind = kImpsCalibUser,
     .shortText = "Nodes of a user impedance calibration."},
    {.level = 3, .name = "INFO", .order = 4, .kind = kImpsCalibUserInfo,
     .read = "byte array",
     .shortText = "Message string reporting calibration status, warnings, or errors.",
     .endpoint = true, .bytes = kBytes},
    {.level = 3, .name = "ENABLE", .order = 1, .kind = kImpsCalibUserEnable, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kUserEnableOptions>, .shortText = "Enable user calibration.",
     .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "STORE", .order = 5, .kind = kImpsCalibUserStore,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kUserStoreOptions>, .shortText = "Store user calibration.",
     .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "DATA", .order = 6, .kind = kImpsCalibUserData,
     .describeMore = describeImpsCalibDataNode, .endpoint = true, .bytes = kBytes},
    {.level = 3, .name = "ACTIVE", .order = 3, .kind = kImpsCalibUserActive,
     .read = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kUserActiveOptions>,
     .shortText = "Indicator that user calibration is active.", .endpoint = true,
     .bytes = kWord},
    {.level = 3, .name = "VALID", .order = 2, .kind = kImpsCalibUserValid,
     .read = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kUserValidOptions>,
     .shortText = "Indicator that user calibration data is valid.", .endpoint = true,
     .bytes = kWord},
    {.level = 2, .name = "INTERNAL", .order = 3, .kind = kImpsCalibInternal,
     .shortText = "Nodes of a internal impedance calibration."},
    {.level = 3, .name = "INFO", .order = 5, .kind = kImpsCalibInternalInfo,
     .read = "byte array", .shortText = "Info string describing internal calibration data.",
     .endpoint = true, .bytes = kBytes},
    {.level = 3, .name = "ENABLE", .order = 1, .kind = kImpsCalibInternalEnable,
     .setting = true, .read = "integer", .write = "integer", .unit = "Boolean",
     .defaultValue = intValue(0), .options = &optionTable<kInternalEnableOptions>,
     .shortText = "Enable internal calibration.", .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "STORE", .order = 3, .kind = kImpsCalibInternalStore,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kInternalStoreOptions>,
     .shortText = "Store internal calibration.", .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "DATA", .order = 4, .kind = kImpsCalibInternalData,
     .describeMore = describeImpsCalibDataNode, .endpoint = true, .bytes = kBytes},
    {.level = 3, .name = "ACTIVE", .order = 6, .kind = kImpsCalibInternalActive,
     .read = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kInternalActiveOptions>,
     .shortText = "Indicator that internal calibration is active.", .endpoint = true,
     .bytes = kWord},
    {.level = 3, .name = "VALID", .order = 2, .kind = kImpsCalibInternalValid,
     .read = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kInternalValidOptions>,
     .shortText = "Indicator that internal calibration data is valid.", .endpoint = true,
     .bytes = kWord},

    {.level = 1, .name = "CONFIDENCE", .order = 18, .kind = kImpsConf,
     .shortText = "Nodes for impedance confidance indicators."},
    {.level = 2, .name = "SUPPRESSION", .order = 1, .kind = kImpsConfSuppression,
     .shortText = "Nodes for impedance parameter suppression."},
    {.level = 3, .name = "ENABLE", .order = 1, .kind = kImpsConfSuppressionEnable,
     .setting = true, .read = "integer", .write = "integer", .unit = "Boolean",
     .defaultValue = intValue(0), .options = &optionTable<kSuppressionEnableOptions>,
     .shortText = "Enable suppression analysis.", .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "RATIO", .order = 2, .kind = kImpsConfSuppressionRatio,
     .setting = true, .read = "double", .write = "double", .unit = "Ratio",
     .precision = intValue(2), .defaultValue = doubleValue(10.0),
     .shortText = "Suppression ratio.",
     .detailed = "Suppressing of the inferior model parameter if the suppression ratio to the "
                 "dominant model parameter is higher than the given ratio.",
     .endpoint = true, .bytes = kDouble},
    {.level = 2, .name = "OPENDETECT", .order = 2, .kind = kImpsConfOpendetect,
     .shortText = "Nodes for impedance open detect."},
    {.level = 3, .name = "ENABLE", .order = 1, .kind = kImpsConfOpendetectEnable,
     .setting = true, .read = "integer", .write = "integer", .unit = "Boolean",
     .defaultValue = intValue(0), .options = &optionTable<kOpendetectEnableOptions>,
     .shortText = "Enable open detect analysis.", .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "RATIO", .order = 2, .kind = kImpsConfOpendetectRatio,
     .setting = true, .read = "double", .write = "double", .unit = "Ratio",
     .precision = intValue(2), .defaultValue = doubleValue(1.0),
     .shortText = "Open detect ratio.", .endpoint = true, .bytes = kDouble},
    {.level = 2, .name = "COMPENSATION", .order = 4, .kind = kImpsConfCompensation,
     .shortText = "Nodes for strong compensation detection."},
    {.level = 3, .name = "ENABLE", .order = 1, .kind = kImpsConfCompensationEnable,
     .setting = true, .read = "integer", .write = "integer", .unit = "Boolean",
     .defaultValue = intValue(0), .options = &optionTable<kCompensationEnableOptions>,
     .shortText = "Enable compensation analysis.", .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "RATIO", .order = 2, .kind = kImpsConfCompensationRatio,
     .setting = true, .read = "double", .write = "double", .unit = "Ratio",
     .precision = intValue(2), .defaultValue = doubleValue(1.0),
     .shortText = "Compensation ratio.", .endpoint = true, .bytes = kDouble},
    {.level = 2, .name = "UNDERFLOW", .order = 3, .kind = kImpsConfUnderflow,
     .shortText = "Nodes for impedance underflow detect."},
    {.level = 3, .name = "ENABLE", .order = 1, .kind = kImpsConfUnderflowEnable,
     .setting = true, .read = "integer", .write = "integer", .unit = "Boolean",
     .defaultValue = intValue(0), .options = &optionTable<kUnderflowEnableOptions>,
     .shortText = "Enable underflow analysis.", .endpoint = true, .bytes = kWord},
    {.level = 3, .name = "RATIO", .order = 2, .kind = kImpsConfUnderflowRatio,
     .setting = true, .read = "double", .write = "double", .unit = "Ratio",
     .precision = intValue(2), .defaultValue = doubleValue(1.0),
     .shortText = "Underflow ratio.", .endpoint = true, .bytes = kDouble},

    {.level = 1, .name = "MODE", .order = 19, .kind = kImpsMode, .setting = true,
     .read = "integer", .write = "integer", .defaultValue = intValue(0),
     .options = &optionTable<kModeOptions>, .shortText = "Impedance calibration mode select.",
     .endpoint = true, .bytes = kWord},

    {.level = 1, .name = "OUTPUT", .order = 20, .kind = kImpsOutput,
     .shortText = "Nodes of a impedance output."},
    {.level = 2, .name = "ON", .order = 1, .kind = kImpsOutputOn, .setting = true,
     .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kOutputOnOptions>, .shortText = "Switches the output on and off.",
     .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "RANGE", .order = 2, .kind = kImpsOutputRange, .setting = true,
     .read = "double", .write = "double", .unit = "V", .precision = intValue(2),
     .defaultValue = doubleValue(1.0),
     .shortText = "Selects the output range for the Signal Output.",
     .describeMore = describeOutputRangeOptions, .endpoint = true, .bytes = kDouble},
    {.level = 2, .name = "DEMOD", .order = 3, .kind = kImpsOutputDemod, .setting = true,
     .unit = "Index", .defaultValue = intValue(0),
     .shortText = "Index of the output demodulator.", .endpoint = true, .bytes = kWord},
    {.level = 2, .name = "AMPLITUDE", .order = 6, .kind = kImpsOutputAmplitude, .setting = true,
     .read = "double", .write = "double", .unit = "V", .precision = intValue(4),
     .shortText = "Control output amplitude value when Drive Control is off.",
     .endpoint = true, .bytes = kDouble},
    {.level = 2, .name = "SELECT", .order = 4, .kind = kImpsOutputSelect, .setting = true,
     .read = "integer", .write = "integer", .unit = "Index", .defaultValue = intValue(0),
     .shortText = "Selects the output channel used for impedance measurement.",
     .endpoint = true, .bytes = kWord},

    {.level = 1, .name = "SAMPLE", .order = 21, .kind = kImpsSample,
     .read = "Demodulator sample", .stream = "Demodulator sample",
     .shortText = "Impedance Samples.", .endpoint = true, .bytes = kImpsSampleBytes},
};
// clang-format on

}  // namespace

// Gives access to the table, which has internal linkage and cannot be named from other source
// files. The returned span owns nothing, but it refers to an array with static storage, so callers
// may keep it without copying the rows. The elements are const. Read the rows from front to back:
// a child row names its parent only by following it at a deeper level.
std::span<const NodeRow> impsInstanceRows() {
    // The array converts to a span whose length comes from the array type. Rows can be added or
    // removed above without a separate count to update.
    return kImpsRows;
}

}  // namespace trlab
