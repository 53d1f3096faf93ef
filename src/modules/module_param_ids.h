// The numbers under which node groups hand a node's value to the server modules and ask them
// for one. A numbering of its own, one number per kind of node; not the ids of the tree's
// node definitions.
//
// Ownership and lifetime: plain constants. Thread-safety: n/a.
#pragma once

namespace trlab {

enum ModuleNodeKind : int {
    kModuleTAmpAvailable = 52,      // XPORTS/p/TAMP/AVAILABLE
    kModuleTAmpCurrentGain = 54,    // XPORTS/p/TAMP/c/CURRENTGAIN
    kModuleTAmpVoltageGain = 56,    // XPORTS/p/TAMP/c/VOLTAGEGAIN
    kModuleTAmpOffset = 57,         // XPORTS/p/TAMP/c/OFFSET, V
    kModuleSigInRange = 75,         // SIGINS/n/RANGE
    kModuleAdcMin = 76,             // STATUS/ADCnMIN, fraction of full scale
    kModuleAdcMax = 77,             // STATUS/ADCnMAX, fraction of full scale
    kModuleSigInCoupling = 81,      // SIGINS/n/AC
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
    kModulePllError = 126,          // PLLS/p/ERROR
    kModulePllEnable = 127,         // PLLS/p/ENABLE
    kModuleStatusFlags = 128,       // STATUS/FLAGS/BINARY
    // STATUS: the end (STATUS/TIME, ticks of the 210 MHz clock) of the status block whose
    // converter extremes have all been handed on.
    kModuleStatusBlockEnd = 129,
};

}  // namespace trlab
