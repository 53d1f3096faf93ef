// What the ASCII parser asks of whoever carries its commands out.
//
// The parser calls exactly one of these per recognised command, at the moment the grammar has
// recognised it, and syntaxError() once per line that failed to parse, each only after ended()
// said false. Path arguments are path pattern lists as typed (single blanks between paths); an
// empty text means the working node.
//
// Ownership: implemented by the interface object (or a test double); the parser only refers to
// it. Thread-safety: called on the parsing thread only.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

// A value of the language: a signed 64-bit integer, a double or a text.
struct AsciiValue {
    enum class Kind : std::uint8_t { Integer, Real, Text };
    Kind kind = Kind::Integer;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;

    static AsciiValue fromInteger(std::int64_t v) { return {Kind::Integer, v, 0.0, {}}; }
    static AsciiValue fromReal(double v) { return {Kind::Real, 0, v, {}}; }
    static AsciiValue fromText(std::string v) { return {Kind::Text, 0, 0.0, std::move(v)}; }
};

class AsciiCommandSink {
  public:
    virtual ~AsciiCommandSink() = default;

    virtual void get(const std::string& paths) = 0;
    virtual void set(const std::string& paths, const AsciiValue& value) = 0;
    virtual void changeWorkingNode(const std::string& paths) = 0;
    virtual void printWorkingPath() = 0;
    // recursive: the tree command (all levels); else one level.
    virtual void list(const std::string& paths, bool recursive) = 0;
    virtual void subscribe(const std::string& paths, bool subscribe) = 0;
    // unthrottled: false for "proto NAME 0", the binary protocol with burst throttling.
    virtual void switchProtocol(const std::string& name, bool unthrottled) = 0;
    virtual void rescan() = 0;
    virtual void help() = 0;
    virtual void exit() = 0;
    virtual void syntaxError() = 0;
    // True when the requests still waiting are to be dropped (the session is ending). Asked
    // once before each request is carried out.
    virtual bool ended() { return false; }
};

}  // namespace trlab
