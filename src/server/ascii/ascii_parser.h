// Push parser of the ASCII command language: takes one token at a time, runs the grammar's
// LALR(1) tables and carries out each command through an AsciiCommandSink the moment its rule
// is reduced.
//
// Before each request it asks the sink whether it has ended (AsciiCommandSink::ended); once it
// has, no request reaches the sink any more.
//
// Errors recover line-wise: on a token no rule admits, the parser drops back to the start of
// the current line, skips tokens up to the next line end and then reports one syntax error.
// A path or path list that would not fit the 1023-character text limit is a syntax error too
// (rather than a cut path that names other nodes).
//
// Ownership: refers to the sink, which must outlive the parser; owns its stack.
// Thread-safety: not thread-safe; one parser per session, used on the session's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "server/ascii/ascii_command_sink.h"
#include "server/ascii/ascii_grammar.h"
#include "server/ascii/ascii_token.h"

namespace trlab {

class AsciiParser {
  public:
    // Deepest stack before the parser gives up on a line.
    static constexpr std::size_t kMaxStackDepth = 10000;

    explicit AsciiParser(AsciiCommandSink& sink);
    AsciiParser(const AsciiParser&) = delete;
    AsciiParser& operator=(const AsciiParser&) = delete;

    // Feeds one token. Returns false when the stack limit was hit: the parser has reset itself
    // and the caller drops the rest of the current line without a message.
    bool push(const AsciiToken& token);

    // Back to the initial state (start of a line, no error pending). An ended sink stays
    // ended.
    void reset();

    // True once the sink said it has ended; from then on no request reaches it.
    bool sinkEnded() const { return sinkEnded_; }

  private:
    struct Entry {
        int state;
        AsciiValue value;
    };

    enum class ReduceResult { Done, Refused, Overflow };

    bool pushEntry(int state, AsciiValue value);
    // Runs the rule's action and replaces its right-hand side by its left-hand side. Refused:
    // the action raised a syntax error (the right-hand side is popped); Overflow: the stack
    // limit was hit.
    ReduceResult reduce(impl::AsciiRule rule);
    std::optional<AsciiValue> evaluate(impl::AsciiRule rule, const Entry* rhs);
    // Carries out the reductions that need no look-ahead token (a command whose last token
    // has just been read, a line whose end has just been read).
    bool reduceConsistent();
    // Pops to a state that shifts the error symbol and shifts it.
    bool recover();

    AsciiCommandSink& sink_;
    const impl::AsciiParseTables& tables_;
    std::vector<Entry> stack_;
    int errorStatus_ = 0;  // tokens still to shift before an error is fresh again (0..3)
    bool sinkEnded_ = false;
};

}  // namespace trlab
