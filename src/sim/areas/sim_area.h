// sim/areas/: the register areas of a simulated instrument, one per block of its register space,
// with the streams they send.
//
// An area of a simulated instrument's register space: a feature list, a command channel, a
// node group's registers and streams. Areas plug in beside the controller and the framing;
// each lives in its own file and is added to the instrument with SimInstrument::addArea.
//
// The instrument routes each register write and read request to the first area that covers
// the request's start address; addresses no area covers fall to the plain register store
// (writes are kept and read back). While no image runs no area is called at all.
//
// Ownership: the instrument owns its areas. Lifetime: as long as their instrument.
// Thread-safety: every call comes under the instrument's lock, so an area needs no lock of
// its own for state only it touches.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "sim/layout/sim_options.h"

namespace trlab {

class SimRegisterStore;

// What an area may use of its instrument.
class SimAreaContext {
  public:
    virtual ~SimAreaContext() = default;
    // Sends a block of data for `address` on the IN stream (as a chain of packets if long).
    virtual void sendBlock(uint32_t address, std::span<const uint8_t> data) = 0;
    virtual const SimInstrumentOptions& options() const = 0;
    // The plain register store, for areas that keep their registers there.
    virtual SimRegisterStore& store() = 0;
    // The instrument's clock (steady; injectable in tests through SimInstrument::tick).
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Whether the IN pipe takes more stream data now. An area that keeps a FIFO queues its
    // samples there while it does not, and sends them from sendQueued.
    virtual bool inHasRoom() const { return true; }
};

class SimArea {
  public:
    virtual ~SimArea() = default;
    // A short name for logs and control answers.
    virtual std::string name() const = 0;
    virtual bool covers(uint32_t address) const = 0;
    // The host wrote `data` at `address`.
    virtual void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) = 0;
    // The host asked for `out.size()` bytes at `address`; fill `out` (it is zeroed before).
    virtual void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) = 0;
    // Called about every 10 ms while the image runs and the instrument is connected; areas
    // that stream send their blocks here.
    virtual void tick(SimAreaContext& ctx) {}
    // The IN pipe has made room: an area that queues samples sends what fits.
    virtual void sendQueued(SimAreaContext& ctx) {}
    // The area was added to its instrument (power on): set up initial register contents.
    virtual void attached(SimAreaContext& ctx) {}
    // A complete upload made the image run (the FPGA starts afresh; the plain register store
    // has just been cleared).
    virtual void imageStarted(SimAreaContext& ctx) {}
    // A host opened the device: it starts from the instrument's present state, so stream data
    // queued for an earlier host is dropped.
    virtual void hostConnected(SimAreaContext& ctx) {}
};

}  // namespace trlab
