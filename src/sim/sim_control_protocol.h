// The simulator's control language: one command per line, for tests in other processes.
//
//   list                               one line per instrument:
//                                      "<name> serial=<n> type=<t> plugged=<0|1> image=<0|1>"
//   help                               one line per command: its arguments and what it does
//   plug <name> | unplug <name>
//   image <name> on|off                run or clear the FPGA image
//   mute <name> on|off                 silence the IN stream
//   fault <name> counter|space|address|length   spoil the next IN packet
//   ioctlfail <name> all|<code> on|off set the failure flag (code: 0x43226004 or 0x801)
//   crcfail <name> <count>             the next <count> uploads end in a CRC error
//   delay <name> <ms>                  wait before each request of the host is handled
//   trace <name>                       what the host wrote, in order:
//                                      "W <address> <hex bytes>" / "R <address> <length>"
//   cleartrace <name>
//   push <name> <address> <hex bytes>  the instrument sends the bytes (whole 32-bit words)
//                                      for <address> on its IN stream, as when its own
//                                      registers change; addresses no area serves also keep
//                                      them in the register store
//   print <name> <text>                the user program on the real-time CPU prints <text>
//   cmdfault <name> late|length|zero <code> [ms]
//                                      spoil the next answer to device command <code>: late
//                                      by <ms> (default 5500), 4 bytes long, or all zeros
//   dut <name> <network>|off           a device under test ("R=1k||C=100n") between signal
//                                      output 0 and signal inputs 0 (current, through a
//                                      100 V/A amplifier) and 1 (voltage); off removes it
//   signal <name> <amplitude> <frequency> <phase> [<noise>]
//                                      the test signal on the signal inputs: peak V, Hz,
//                                      rad, white noise at the inputs in V/sqrt(Hz); a new
//                                      frequency keeps the phase continuous, a new phase
//                                      turns it by the difference (sim_signal_generator.h)
//   auxin <name> <v0> <v1>             the aux-input values the samples carry, V
//   dio <name> <word>                  the DIO word the samples carry
//   echofault <name> drop|reorder|none the next echo of STATUS/ECHOWRITE is lost, or held
//                                      back behind the previous echo and the next one
//   auxlevel <name> <input> <channel> <volts>   the level applied to an aux input's channel
//   dioapply <name> <port> <word>      the word applied from outside to a DIO port
//   samplerate <name> auxins|dios <per second>  the rate of those sample streams (0 stops)
//   timestamp <name> <ticks>           the 48-bit timestamp counter goes on from <ticks>
//   fifo <name>                        the demodulators' sample FIFO: "held=<n> dropped=<n>
//                                      sent=<n>" (samples waiting, lost to a full FIFO since
//                                      power-on, sent)
//   accessory <name> <port> none|camp|tamp   unplug, or plug a current or transimpedance
//                                      amplifier into an accessory port (a new one starts
//                                      from its power-on settings)
//   accessory <name> <port>            "plugged=<kind>", then for a transimpedance amplifier
//                                      "reg<i>=<value>" per setting register it works with
// The answer is the command's lines followed by "OK", or one line "ERR <reason>".
//
// Thread-safety: as SimRack.
#pragma once

#include <string>

#include "sim/sim_rack.h"

namespace trlab {

// Runs one command line against `rack`; returns the whole answer, each line ending in '\n'.
std::string SimControlExecute(SimRack& rack, const std::string& line);

}  // namespace trlab
