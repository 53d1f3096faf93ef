// Turns the byte stream of an ASCII session into commands: scans tokens across receive
// boundaries, holds each line until its line end has arrived and then parses it whole, so a
// command typed one character at a time works like one sent in a single segment.
//
// A line that grows beyond kMaxLineBytes without a line end is dropped up to the next newline
// and answered with one syntax error; memory per session stays bounded.
//
// Ownership: owns the parser and the pending bytes; refers to the sink, which must outlive it.
// Thread-safety: not thread-safe; used on the session's thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/ascii/ascii_command_sink.h"
#include "server/ascii/ascii_parser.h"
#include "server/ascii/ascii_token.h"

namespace trlab {

class AsciiInterpreter {
  public:
    static constexpr std::size_t kMaxLineBytes = 16384;

    explicit AsciiInterpreter(AsciiCommandSink& sink);

    // Takes the next received bytes; carries out every line they complete. The sink is asked
    // before each request whether it has ended: once it has, nothing more is carried out and
    // what waits is dropped.
    void feed(std::string_view data);

  private:
    void runLine();
    void startDiscarding();

    AsciiParser parser_;
    std::string pending_;           // bytes of a token that may still grow
    std::vector<AsciiToken> line_;  // tokens of the current line, up to its line end
    std::size_t lineBytes_ = 0;     // bytes scanned into line_
    bool discarding_ = false;       // line too long: dropping up to the next newline
};

}  // namespace trlab
