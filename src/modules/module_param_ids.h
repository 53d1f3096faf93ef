// Module parameter ids: the numbers under which node groups hand a node's value to the server
// modules and ask them for one (the `paramId` of the set and get slots and of a module
// parameter's key). A numbering of its own, one number per kind of node (or per module value
// without a node); not the node kinds of the tree (NodeKind_enum). 0 is no parameter
// (kNoModuleParam, device/device_module.h), so the numbers here start at 1.
//
// Ownership and lifetime: plain constants. Thread-safety: n/a.
#pragma once

namespace trlab {

enum ModuleParamId : int {
    // The impedance module's own: its IMPS/n nodes (n = the channel) and the values it keeps
    // without a node.
    kModuleImpsEnable = 1,                // IMPS/n/ENABLE
    kModuleImpsGlobalEnable = 2,          // no node
    kModuleImpsMode = 3,                  // IMPS/n/MODE
    kModuleImpsModel = 4,                 // IMPS/n/MODEL
    kModuleImpsBiasValue = 5,             // IMPS/n/BIAS/VALUE, V
    kModuleImpsBiasEnable = 6,            // IMPS/n/BIAS/ENABLE
    kModuleImpsCalibUserEnable = 7,       // IMPS/n/CALIB/USER/ENABLE
    kModuleImpsCalibUserStore = 8,        // IMPS/n/CALIB/USER/STORE
    kModuleImpsCalibUserData = 9,         // IMPS/n/CALIB/USER/DATA, JSON text
    kModuleImpsCalibUserActive = 10,      // IMPS/n/CALIB/USER/ACTIVE
    kModuleImpsCalibUserValid = 11,       // IMPS/n/CALIB/USER/VALID
    kModuleImpsCalibUserInfo = 12,        // IMPS/n/CALIB/USER/INFO
    kModuleImpsCalibInternalEnable = 13,  // IMPS/n/CALIB/INTERNAL/ENABLE
    kModuleImpsCalibInternalStore = 14,   // IMPS/n/CALIB/INTERNAL/STORE
    kModuleImpsCalibInternalData = 15,    // IMPS/n/CALIB/INTERNAL/DATA, JSON text
    kModuleImpsCalibInternalActive = 16,  // IMPS/n/CALIB/INTERNAL/ACTIVE
    kModuleImpsCalibInternalValid = 17,   // IMPS/n/CALIB/INTERNAL/VALID
    kModuleImpsCalibInternalInfo = 18,    // IMPS/n/CALIB/INTERNAL/INFO
    kModuleImpsCalibCableLength = 19,     // IMPS/n/CALIB/CABLELENGTH
    kModuleImpsAutoBw = 20,               // IMPS/n/AUTO/BW
    kModuleImpsAutoOutput = 21,           // IMPS/n/AUTO/OUTPUT
    kModuleImpsAutoSuppress = 22,         // IMPS/n/AUTO/SUPPRESS
    kModuleImpsAutoInputRange = 23,       // IMPS/n/AUTO/INPUTRANGE
    kModuleImpsMaxBandwidth = 24,         // IMPS/n/MAXBANDWIDTH, Hz
    kModuleImpsOmegaSuppression = 25,     // IMPS/n/OMEGASUPPRESSION, dB
    kModuleImpsVoltageDemodSelect = 26,   // IMPS/n/VOLTAGE/DEMODSELECT
    kModuleImpsCurrentDemodSelect = 27,   // IMPS/n/CURRENT/DEMODSELECT
    kModuleImpsDemodOscSelect = 28,       // IMPS/n/DEMOD/OSCSELECT
    kModuleImpsVoltageInputSelect = 29,   // IMPS/n/VOLTAGE/INPUTSELECT
    kModuleImpsCurrentInputSelect = 30,   // IMPS/n/CURRENT/INPUTSELECT
    // IMPS/n/CONFIDENCE/<check>/RATIO, and ENABLE one above it.
    kModuleImpsConfSuppressionRatio = 31,
    kModuleImpsConfSuppressionEnable = 32,
    kModuleImpsConfOpenDetectRatio = 33,
    kModuleImpsConfOpenDetectEnable = 34,
    kModuleImpsConfCompensationRatio = 35,
    kModuleImpsConfCompensationEnable = 36,
    kModuleImpsConfUnderflowRatio = 37,
    kModuleImpsConfUnderflowEnable = 38,
    kModuleImpsOutputSelect = 39,       // IMPS/n/OUTPUT/SELECT
    kModuleImpsOutputAmplitude = 40,    // IMPS/n/OUTPUT/AMPLITUDE, V
    kModuleImpsOutputRange = 41,        // IMPS/n/OUTPUT/RANGE, V
    kModuleImpsOutputOn = 42,           // IMPS/n/OUTPUT/ON
    kModuleImpsFreq = 43,               // IMPS/n/FREQ, Hz
    kModuleImpsDemodHarmonic = 44,      // IMPS/n/DEMOD/HARMONIC
    kModuleImpsDemodTimeConstant = 45,  // IMPS/n/DEMOD/TIMECONSTANT, s
    kModuleImpsDemodOrder = 46,         // IMPS/n/DEMOD/ORDER
    kModuleImpsDemodSinc = 47,          // IMPS/n/DEMOD/SINC
    kModuleImpsDemodRate = 48,          // IMPS/n/DEMOD/RATE, 1/s
    kModuleImpsFilter = 49,             // IMPS/n/FILTER
    kModuleImpsApplication = 50,        // IMPS/n/APPLICATION
    kModuleImpsInterpolation = 51,      // IMPS/n/INTERPOLATION
    kModuleImpsVoltageInvert = 58,      // IMPS/n/VOLTAGE/INVERT
    kModuleImpsCurrentInvert = 59,      // IMPS/n/CURRENT/INVERT
    kModuleImpsOutputDemod = 60,        // IMPS/n/OUTPUT/DEMOD
    kModuleImpsCurrentRange = 61,       // IMPS/n/CURRENT/RANGE, A
    kModuleImpsVoltageRange = 62,       // IMPS/n/VOLTAGE/RANGE, V
    kModuleImpsImpedanceRange = 63,     // IMPS/n/IMPEDANCERANGE
    kModuleImpsAc = 64,                 // IMPS/n/AC
    // The device's RAW/IMPEDANCE nodes (device families other than the KT5).
    kModuleRawImpedanceEnable = 65,               // RAW/IMPEDANCE/ENABLE
    kModuleRawImpedanceCalibLoad = 66,            // RAW/IMPEDANCE/CALIB/LOAD
    kModuleRawImpedanceCalibStore = 67,           // RAW/IMPEDANCE/CALIB/STORE
    kModuleRawImpedanceCalibBusy = 68,            // RAW/IMPEDANCE/CALIB/BUSY
    kModuleRawImpedanceCalibError = 69,           // RAW/IMPEDANCE/CALIB/ERROR
    kModuleRawImpedanceCalibInternalLength = 70,  // RAW/IMPEDANCE/CALIB/INTERNAL/LENGTH
    kModuleRawImpedanceCalibUserLength = 71,      // RAW/IMPEDANCE/CALIB/USER/LENGTH
    kModuleRawImpedanceCalibInternalData = 72,    // RAW/IMPEDANCE/CALIB/INTERNAL/DATA
    kModuleRawImpedanceCalibUserData = 73,        // RAW/IMPEDANCE/CALIB/USER/DATA

    // Nodes of the other groups.
    kModuleTAmpAvailable = 52,      // XPORTS/p/TAMP/AVAILABLE
    kModuleTAmpCurrentGain = 54,    // XPORTS/p/TAMP/c/CURRENTGAIN
    kModuleTAmpVoltageGain = 56,    // XPORTS/p/TAMP/c/VOLTAGEGAIN
    kModuleTAmpOffset = 57,         // XPORTS/p/TAMP/c/OFFSET, V
    kModuleSigInRange = 75,         // SIGINS/n/RANGE
    kModuleAdcMin = 76,             // STATUS/ADCnMIN, fraction of full scale
    kModuleAdcMax = 77,             // STATUS/ADCnMAX, fraction of full scale
    kModuleSigInDiff = 79,          // SIGINS/n/DIFF
    kModuleSigInImp50 = 80,         // SIGINS/n/IMP50
    kModuleSigInCoupling = 81,      // SIGINS/n/AC
    kModuleCurrInRange = 82,        // CURRINS/c/RANGE
    kModuleCurrInMin = 83,          // the lowest reading of current input n
    kModuleCurrInMax = 84,          // the highest reading of current input n
    kModuleCurrInMinRange = 85,     // RAW/CURRINS/0/RANGESTEP/MINRANGE
    kModuleSigOutAmplitude = 86,    // SIGOUTS/o/AMPLITUDES/c
    kModuleSigOutEnable = 87,       // SIGOUTS/o/ENABLES/c
    kModuleSigOutRange = 88,        // SIGOUTS/o/RANGE
    kModuleSigOutOffset = 89,       // SIGOUTS/o/OFFSET
    kModuleSigOutOn = 90,           // SIGOUTS/o/ON
    kModuleOscFreq = 91,            // OSCS/i/FREQ, Hz
    kModuleDemodTimeConstant = 92,  // DEMODS/n/TIMECONSTANT
    kModuleDemodSinc = 93,          // DEMODS/n/SINC
    kModuleDemodFreq = 94,          // DEMODS/n/FREQ, Hz
    kModuleDemodAdcSelect = 95,     // DEMODS/n/ADCSELECT
    kModuleDemodOrder = 96,         // DEMODS/n/ORDER
    kModuleDemodOscSelect = 97,     // DEMODS/n/OSCSELECT
    kModuleDemodHarmonic = 98,      // DEMODS/n/HARMONIC
    kModuleDemodPhaseShift = 99,    // DEMODS/n/PHASESHIFT
    kModuleModRawMode = 100,        // MODS/m/RAWMODE, -1 off, 0 AM, 1 FM, 2 manual
    kModuleModFmCoeff = 101,        // MODS/m/RAWFMCOEFF
    kModuleModRawSideband = 102,    // MODS/m/RAWSIDEBAND, sideband combination 0..8
    kModuleModEnable = 103,         // MODS/m/ENABLE
    kModuleModOutput = 104,         // MODS/m/OUTPUT
    kModuleModIndex = 105,          // MODS/m/INDEX
    kModuleModFreqDev = 106,        // MODS/m/FREQDEV, Hz
    kModuleModFreqDevEnable = 107,  // MODS/m/FREQDEVENABLE
    kModuleModMode = 108,           // MODS/m/MODE, 0 AM, 1 FM, 2 manual
    kModuleModSidebandMode = 109,   // MODS/m/SIDEBANDS/s/MODE
    // Carrier (even) and sideband (odd) settings of a modulator, CARRIER/... and
    // SIDEBANDS/s/...
    kModuleModCarrierOscSelect = 110,
    kModuleModSidebandOscSelect = 111,
    kModuleModCarrierHarmonic = 112,
    kModuleModSidebandHarmonic = 113,
    kModuleModCarrierInputSelect = 114,
    kModuleModSidebandInputSelect = 115,
    kModuleModCarrierPhaseShift = 116,
    kModuleModSidebandPhaseShift = 117,
    kModuleModCarrierOrder = 118,
    kModuleModSidebandOrder = 119,
    kModuleModCarrierTimeConstant = 120,
    kModuleModSidebandTimeConstant = 121,
    kModuleModCarrierAmplitude = 122,
    kModuleModSidebandAmplitude = 123,
    kModuleModCarrierEnable = 124,
    kModuleModSidebandEnable = 125,
    kModulePllError = 126,     // PLLS/p/ERROR
    kModulePllEnable = 127,    // PLLS/p/ENABLE
    kModuleStatusFlags = 128,  // STATUS/FLAGS/BINARY
    // STATUS: the end (STATUS/TIME, ticks of the 210 MHz clock) of the status block whose
    // converter extremes have all been handed on.
    kModuleStatusBlockEnd = 129,
    // SIGOUTS/o: the value of the output that follows (kModuleSigOutAmplitude to
    // kModuleSigOutOn) is one the instrument reports having changed itself, not a client's.
    kModuleSigOutReported = 130,
    // SIGOUTS/o: the instrument answered a read of the value sent right behind the output
    // group's last write of it: it holds the value, and has taken every write of it so far.
    // One id per value, in the order of kModuleSigOutAmplitude to kModuleSigOutOn, with the
    // same instance, sub-instance and value.
    kModuleSigOutAmplitudeHeld = 131,
    kModuleSigOutEnableHeld = 132,
    kModuleSigOutRangeHeld = 133,
    kModuleSigOutOffsetHeld = 134,
    kModuleSigOutOnHeld = 135,
};

}  // namespace trlab
