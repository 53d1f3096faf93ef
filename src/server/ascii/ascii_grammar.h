// Grammar of the ASCII command language and its LALR(1) parse tables.
//
// The tables are built once from the rule list below, resolving conflicts the way the classic
// parser generators do (shift before reduce, the earlier rule between two reductions) and
// giving every state that cannot shift the error symbol a default reduction (the most common
// one). Default reductions decide when a command is carried out: as soon as its last token is
// read, even when the line goes on with garbage ("ls ?" lists, then reports the error).
//
// Ownership: the tables are a process-wide constant built at first use.
// Thread-safety: AsciiGrammarTables() is safe to call from any thread; the tables are immutable.
#pragma once

#include <cstdint>
#include <vector>

#include "server/ascii/ascii_token.h"

namespace trlab::impl {

// Grammar symbols: the terminals of AsciiTokenKind first, then these.
inline constexpr int kAsciiSymError = kAsciiTerminalCount;
inline constexpr int kAsciiSymEnd = kAsciiTerminalCount + 1;
inline constexpr int kAsciiTerminalSymbols = kAsciiTerminalCount + 2;

enum AsciiNonterminal : int {
    kAsciiSymAccept = kAsciiTerminalSymbols,
    kAsciiSymLines,
    kAsciiSymLine,
    kAsciiSymCommand,
    kAsciiSymPathList,
    kAsciiSymPath,
    kAsciiSymElement,
    kAsciiSymValue,
    kAsciiSymExpression,
    kAsciiSymTerm,
    kAsciiSymUnary,
    kAsciiSymPrimary,
    kAsciiSymScaled,
    kAsciiSymNumber,
    kAsciiSymCount
};

// Rules in table order; the order settles conflicts between reductions.
enum class AsciiRule : int {
    Accept,  // accept: lines END
    LinesOne,
    LinesMore,
    NumberInteger,
    NumberReal,
    ScaledNumber,
    ScaledGiga,
    ScaledMega,
    ScaledKilo,
    ScaledMilli,
    ScaledMicro,
    ScaledNano,
    PrimaryScaled,
    PrimaryParen,
    UnaryPrimary,
    UnaryPlus,
    UnaryMinus,
    TermUnary,
    TermDivide,
    ExpressionTerm,
    ExpressionAdd,
    ExpressionSubtract,
    ValueUnary,
    ValueString,
    ElementEmpty,
    ElementName,
    ElementInteger,
    ElementParent,
    PathElement,
    PathAppend,
    PathListPath,
    PathListAppend,
    CommandEmpty,
    CommandGetPaths,
    CommandGetWorking,
    CommandSetPaths,
    CommandSetWorking,
    CommandCd,
    CommandCdQuery,
    CommandPwd,
    CommandLsPaths,
    CommandLs,
    CommandTrPaths,
    CommandTr,
    CommandSubsPaths,
    CommandSubs,
    CommandUnsubsPaths,
    CommandUnsubs,
    CommandProto,
    CommandProtoFlag,
    CommandUpdate,
    CommandHelp,
    CommandExit,
    LineCommand,
    LineError,
    Count
};

struct AsciiRuleShape {
    int lhs;
    int length;  // symbols on the right-hand side
};

// One entry of the action table: shift to a state, reduce by a rule, or error.
struct AsciiAction {
    enum Kind : std::uint8_t { Error, Shift, Reduce } kind = Error;
    std::int16_t target = 0;  // state for Shift, rule for Reduce
};

class AsciiParseTables {
  public:
    AsciiParseTables();

    int stateCount() const { return stateCount_; }
    // terminal in 0..kAsciiTerminalSymbols-1 (the error symbol included).
    AsciiAction action(int state, int terminal) const {
        return actions_[state * kAsciiTerminalSymbols + terminal];
    }
    int gotoState(int state, int nonterminal) const {
        return gotos_[state * (kAsciiSymCount - kAsciiTerminalSymbols) +
                      (nonterminal - kAsciiTerminalSymbols)];
    }
    // The rule a state reduces by whatever comes next (it has no shift and one reduction), or
    // -1. Such a reduction runs at once, without waiting for the next token.
    int consistentRule(int state) const { return consistent_[state]; }
    AsciiRuleShape rule(AsciiRule r) const { return shapes_[static_cast<int>(r)]; }
    // Conflicts found while building, after resolution (the grammar is expected to have none).
    int conflicts() const { return conflicts_; }

  private:
    int stateCount_ = 0;
    int conflicts_ = 0;
    std::vector<AsciiAction> actions_;
    std::vector<int> gotos_;
    std::vector<int> consistent_;
    std::vector<AsciiRuleShape> shapes_;
};

const AsciiParseTables& AsciiGrammarTables();

}  // namespace trlab::impl
