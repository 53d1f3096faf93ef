/*
 * Turns the table of productions into shift, reduce and goto tables that a parser can look up by
 * state and symbol. Builder first works out which terminals can start each symbol and which
 * symbols can be empty, then grows LR(1) item sets from the Accept rule, merges those that differ
 * only in look-ahead, settles conflicts and fills in default reductions. The AsciiParseTables
 * constructor runs it once and then derives the states that reduce without needing a token. Rule
 * numbers run through all of this as plain indices, so the table here and the AsciiRule enum must
 * stay in step.
 */
#include "server/ascii/ascii_grammar.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace trlab::impl {

namespace {

using K = AsciiTokenKind;

// Terminals enter the rules as their token kind's own number, so token kinds and grammar symbols
// share one number range.
constexpr int t(K kind) {
    return static_cast<int>(kind);
}

// One production: lhs is a nonterminal, rhs its symbols from left to right; an empty rhs derives
// nothing, as for an empty path element or an empty line.
struct RuleDef {
    AsciiRule id;
    int lhs;
    std::vector<int> rhs;
};

// The grammar, one line per production, in rule order.
const std::vector<RuleDef>& ruleDefs() {
    // A rule's position must equal the numeric value of its AsciiRule, because items, action
    // targets and shapes_ all use the position as the rule number; a new rule goes at the same
    // place in both lists. A value is a unary, not an expression, so a division needs parentheses:
    // "(1/2)" is a value, while a bare "1/2" can only begin a path.
    static const std::vector<RuleDef> rules = {
        {AsciiRule::Accept, kAsciiSymAccept, {kAsciiSymLines, kAsciiSymEnd}},
        {AsciiRule::LinesOne, kAsciiSymLines, {kAsciiSymLine}},
        {AsciiRule::LinesMore, kAsciiSymLines, {kAsciiSymLines, kAsciiSymLine}},
        {AsciiRule::NumberInteger, kAsciiSymNumber, {t(K::Integer)}},
        {AsciiRule::NumberReal, kAsciiSymNumber, {t(K::Real)}},
        {AsciiRule::ScaledNumber, kAsciiSymScaled, {kAsciiSymNumber}},
        {AsciiRule::ScaledGiga, kAsciiSymScaled, {kAsciiSymNumber, t(K::UnitG)}},
        {AsciiRule::ScaledMega, kAsciiSymScaled, {kAsciiSymNumber, t(K::UnitM)}},
        {AsciiRule::ScaledKilo, kAsciiSymScaled, {kAsciiSymNumber, t(K::UnitK)}},
        {AsciiRule::ScaledMilli, kAsciiSymScaled, {kAsciiSymNumber, t(K::UnitMilli)}},
        {AsciiRule::ScaledMicro, kAsciiSymScaled, {kAsciiSymNumber, t(K::UnitMicro)}},
        {AsciiRule::ScaledNano, kAsciiSymScaled, {kAsciiSymNumber, t(K::UnitNano)}},
        {AsciiRule::PrimaryScaled, kAsciiSymPrimary, {kAsciiSymScaled}},
        {AsciiRule::PrimaryParen,
         kAsciiSymPrimary,
         {t(K::LParen), kAsciiSymExpression, t(K::RParen)}},
        {AsciiRule::UnaryPrimary, kAsciiSymUnary, {kAsciiSymPrimary}},
        {AsciiRule::UnaryPlus, kAsciiSymUnary, {t(K::Plus), kAsciiSymPrimary}},
        {AsciiRule::UnaryMinus, kAsciiSymUnary, {t(K::Minus), kAsciiSymPrimary}},
        {AsciiRule::TermUnary, kAsciiSymTerm, {kAsciiSymUnary}},
        {AsciiRule::TermDivide, kAsciiSymTerm, {kAsciiSymTerm, t(K::Slash), kAsciiSymUnary}},
        {AsciiRule::ExpressionTerm, kAsciiSymExpression, {kAsciiSymTerm}},
        {AsciiRule::ExpressionAdd,
         kAsciiSymExpression,
         {kAsciiSymExpression, t(K::Plus), kAsciiSymTerm}},
        {AsciiRule::ExpressionSubtract,
         kAsciiSymExpression,
         {kAsciiSymExpression, t(K::Minus), kAsciiSymTerm}},
        {AsciiRule::ValueUnary, kAsciiSymValue, {kAsciiSymUnary}},
        {AsciiRule::ValueString, kAsciiSymValue, {t(K::String)}},
        {AsciiRule::ElementEmpty, kAsciiSymElement, {}},
        {AsciiRule::ElementName, kAsciiSymElement, {t(K::Name)}},
        {AsciiRule::ElementInteger, kAsciiSymElement, {t(K::Integer)}},
        {AsciiRule::ElementParent, kAsciiSymElement, {t(K::Dot), t(K::Dot)}},
        {AsciiRule::PathElement, kAsciiSymPath, {kAsciiSymElement}},
        {AsciiRule::PathAppend, kAsciiSymPath, {kAsciiSymPath, t(K::Slash), kAsciiSymElement}},
        {AsciiRule::PathListPath, kAsciiSymPathList, {kAsciiSymPath}},
        {AsciiRule::PathListAppend,
         kAsciiSymPathList,
         {kAsciiSymPathList, t(K::Blank), kAsciiSymPath}},
        {AsciiRule::CommandEmpty, kAsciiSymCommand, {}},
        {AsciiRule::CommandGetPaths,
         kAsciiSymCommand,
         {kAsciiSymPathList, t(K::Blank), t(K::Query)}},
        {AsciiRule::CommandGetWorking, kAsciiSymCommand, {t(K::Query)}},
        {AsciiRule::CommandSetPaths,
         kAsciiSymCommand,
         {kAsciiSymPathList, t(K::Blank), kAsciiSymValue}},
        {AsciiRule::CommandSetWorking, kAsciiSymCommand, {kAsciiSymValue}},
        {AsciiRule::CommandCd, kAsciiSymCommand, {t(K::Cd), t(K::Blank), kAsciiSymPathList}},
        {AsciiRule::CommandCdQuery, kAsciiSymCommand, {t(K::Cd), t(K::Blank), t(K::Query)}},
        {AsciiRule::CommandPwd, kAsciiSymCommand, {t(K::Pwd)}},
        {AsciiRule::CommandLsPaths, kAsciiSymCommand, {t(K::Ls), t(K::Blank), kAsciiSymPathList}},
        {AsciiRule::CommandLs, kAsciiSymCommand, {t(K::Ls)}},
        {AsciiRule::CommandTrPaths, kAsciiSymCommand, {t(K::Tr), t(K::Blank), kAsciiSymPathList}},
        {AsciiRule::CommandTr, kAsciiSymCommand, {t(K::Tr)}},
        {AsciiRule::CommandSubsPaths,
         kAsciiSymCommand,
         {t(K::Subs), t(K::Blank), kAsciiSymPathList}},
        {AsciiRule::CommandSubs, kAsciiSymCommand, {t(K::Subs)}},
        {AsciiRule::CommandUnsubsPaths,
         kAsciiSymCommand,
         {t(K::Unsubs), t(K::Blank), kAsciiSymPathList}},
        {AsciiRule::CommandUnsubs, kAsciiSymCommand, {t(K::Unsubs)}},
        {AsciiRule::CommandProto, kAsciiSymCommand, {t(K::Proto), t(K::Blank), t(K::Name)}},
        {AsciiRule::CommandProtoFlag,
         kAsciiSymCommand,
         {t(K::Proto), t(K::Blank), t(K::Name), t(K::Blank), t(K::Integer)}},
        {AsciiRule::CommandUpdate, kAsciiSymCommand, {t(K::Update)}},
        {AsciiRule::CommandHelp, kAsciiSymCommand, {t(K::Help)}},
        {AsciiRule::CommandExit, kAsciiSymCommand, {t(K::Exit)}},
        {AsciiRule::LineCommand, kAsciiSymLine, {kAsciiSymCommand, t(K::LineEnd)}},
        {AsciiRule::LineError, kAsciiSymLine, {kAsciiSymError, t(K::LineEnd)}},
    };
    return rules;
}

// Relies on the symbol numbering: token kinds, then the error symbol and END, then the
// nonterminals. Error and END therefore count as terminals.
bool isTerminal(int symbol) {
    return symbol < kAsciiTerminalSymbols;
}

// An LR(1) item packed as rule, dot position and look-ahead terminal.
using Item = std::uint32_t;
// Rule 2 with the dot after one symbol and look-ahead 5 packs to 0x20105. Dot and look-ahead have
// eight bits each, so both must stay below 256 or they would spill into the next field. With the
// rule in the top bits, sorted items are grouped by rule, then by dot.
constexpr Item makeItem(int rule, int dot, int la) {
    return static_cast<Item>(rule) << 16 | static_cast<Item>(dot) << 8 | static_cast<Item>(la);
}
constexpr int itemRule(Item i) {
    return static_cast<int>(i >> 16);
}
constexpr int itemDot(Item i) {
    return static_cast<int>((i >> 8) & 0xFF);
}
constexpr int itemLookahead(Item i) {
    return static_cast<int>(i & 0xFF);
}

using ItemSet = std::vector<Item>;  // sorted, unique
using TerminalSet = std::array<bool, kAsciiTerminalSymbols>;

// Lives only for one build. The constructor fills the FIRST sets and the nullable flags, which
// closure() needs, so build() can be called straight after it.
class Builder {
  public:
    Builder() : rules_(ruleDefs()) { computeFirst(); }

    void build(std::vector<AsciiAction>& actions, std::vector<int>& gotos, int& stateCount,
               int& conflicts);

  private:
    void computeFirst();
    // FIRST of rhs[from..] followed by la.
    void firstOfSequence(const std::vector<int>& rhs, std::size_t from, int la,
                         TerminalSet& out) const;
    ItemSet closure(ItemSet kernel) const;

    const std::vector<RuleDef>& rules_;
    // Indexed by symbol, then by terminal: true where a text derived from the symbol can begin
    // with that terminal.
    std::vector<TerminalSet> first_ = std::vector<TerminalSet>(kAsciiSymCount, TerminalSet{});
    // Indexed by symbol: true where the symbol can derive the empty text.
    std::vector<bool> nullable_ = std::vector<bool>(kAsciiSymCount, false);
};

// Computes first_ and nullable_ together, since each new nullable symbol can let further terminals
// into a FIRST set. Entries only ever change from false to true, so the passes must come to an
// end.
void Builder::computeFirst() {
    for (int s = 0; s < kAsciiTerminalSymbols; ++s) {
        first_[s][s] = true;
    }
    // Repeats over all rules until a whole pass changes nothing; a single pass would miss facts
    // that depend on rules further down the list.
    for (bool changed = true; changed;) {
        changed = false;
        for (const RuleDef& r : rules_) {
            bool allNullable = true;
            for (int sym : r.rhs) {
                for (int tt = 0; tt < kAsciiTerminalSymbols; ++tt) {
                    if (first_[sym][tt] && !first_[r.lhs][tt]) {
                        first_[r.lhs][tt] = true;
                        changed = true;
                    }
                }
                // Symbols behind one that cannot be empty never come first, so they add nothing to
                // this rule's FIRST set.
                if (!nullable_[sym]) {
                    allNullable = false;
                    break;
                }
            }
            // An empty right-hand side skips the loop and arrives here still true. That makes an
            // element nullable, and through the one-symbol rules a path and a path list as well.
            if (allNullable && !nullable_[r.lhs]) {
                nullable_[r.lhs] = true;
                changed = true;
            }
        }
    }
}

void Builder::firstOfSequence(const std::vector<int>& rhs, std::size_t from, int la,
                              TerminalSet& out) const {
    out.fill(false);
    for (std::size_t i = from; i < rhs.size(); ++i) {
        for (int tt = 0; tt < kAsciiTerminalSymbols; ++tt) {
            out[tt] = out[tt] || first_[rhs[i]][tt];
        }
        if (!nullable_[rhs[i]]) {
            return;
        }
    }
    // Reached only when everything from `from` on can be empty, or nothing is left; then the
    // terminal that follows the whole rule can come next.
    out[la] = true;
}

// Adds to a kernel the start items of each rule that could begin at a dot, with the terminals that
// may follow it there. For the item "command: . pathList Blank Query" the rest after the path list
// starts with Blank, so the path-list rules come in with look-ahead Blank, whatever the item's own
// look-ahead is.
ItemSet Builder::closure(ItemSet kernel) const {
    std::set<Item> items(kernel.begin(), kernel.end());
    std::vector<Item> work(kernel.begin(), kernel.end());
    TerminalSet la{};
    while (!work.empty()) {
        const Item item = work.back();
        work.pop_back();
        const RuleDef& r = rules_[itemRule(item)];
        const std::size_t dot = static_cast<std::size_t>(itemDot(item));
        // A dot at the end or before a terminal expects no nonterminal, so there is nothing to
        // expand.
        if (dot >= r.rhs.size() || isTerminal(r.rhs[dot])) {
            continue;
        }
        firstOfSequence(r.rhs, dot + 1, itemLookahead(item), la);
        for (std::size_t ri = 0; ri < rules_.size(); ++ri) {
            if (rules_[ri].lhs != r.rhs[dot]) {
                continue;
            }
            for (int tt = 0; tt < kAsciiTerminalSymbols; ++tt) {
                // Only items not seen before are queued; left-recursive rules such as the path
                // list would otherwise queue themselves forever.
                if (la[tt] && items.insert(makeItem(static_cast<int>(ri), 0, tt)).second) {
                    work.push_back(makeItem(static_cast<int>(ri), 0, tt));
                }
            }
        }
    }
    // The set hands its items over sorted and without duplicates, as ItemSet requires.
    return ItemSet(items.begin(), items.end());
}

void Builder::build(std::vector<AsciiAction>& actions, std::vector<int>& gotos, int& stateCount,
                    int& conflicts) {
    // Canonical LR(1) collection, then states with the same core merged (LALR(1)).
    std::vector<ItemSet> lr1States;
    std::vector<std::map<int, int>> lr1Goto;
    std::map<ItemSet, int> byKernel;
    // Returns the number of the state with this kernel and creates it when new. States are told
    // apart by kernel alone, since the closure follows from it; the kernels must be sorted for
    // equal ones to compare equal.
    auto addState = [&](const ItemSet& kernel) {
        auto [it, inserted] = byKernel.emplace(kernel, static_cast<int>(lr1States.size()));
        if (inserted) {
            lr1States.push_back(closure(kernel));
            lr1Goto.emplace_back();
        }
        return it->second;
    };
    // The start state is number 0, and it keeps that number after merging because it is also the
    // first to be given a core.
    addState({makeItem(static_cast<int>(AsciiRule::Accept), 0, kAsciiSymEnd)});
    // An index rather than an iterator, because addState() appends to lr1States while the loop
    // runs; the loop ends once no state leads to a new one.
    for (std::size_t s = 0; s < lr1States.size(); ++s) {
        std::map<int, std::set<Item>> next;
        for (Item item : lr1States[s]) {
            const RuleDef& r = rules_[itemRule(item)];
            const std::size_t dot = static_cast<std::size_t>(itemDot(item));
            // END is never shifted, so the dot of the Accept rule stops before it and that rule
            // never appears as a reduction.
            if (dot < r.rhs.size() && r.rhs[dot] != kAsciiSymEnd) {
                next[r.rhs[dot]].insert(
                    makeItem(itemRule(item), itemDot(item) + 1, itemLookahead(item)));
            }
        }
        // The successors are gathered in `next` before any state is added, because adding one may
        // move the item sets that the loop above reads.
        for (auto& [symbol, kernel] : next) {
            const int target = addState(ItemSet(kernel.begin(), kernel.end()));
            lr1Goto[s][symbol] = target;
        }
    }

    std::map<std::set<Item>, int> byCore;
    std::vector<int> lalrOf(lr1States.size());
    for (std::size_t s = 0; s < lr1States.size(); ++s) {
        std::set<Item> core;
        for (Item item : lr1States[s]) {
            // Look-ahead 0 stands in for every look-ahead, so states that differ in nothing else
            // get the same core and the same merged number.
            core.insert(makeItem(itemRule(item), itemDot(item), 0));
        }
        lalrOf[s] = byCore.emplace(core, static_cast<int>(byCore.size())).first->second;
    }
    stateCount = static_cast<int>(byCore.size());
    const int nonterminals = kAsciiSymCount - kAsciiTerminalSymbols;
    // Both tables are flat, one row per merged state. Whatever is not filled in below stays an
    // error entry, or -1 for a goto.
    actions.assign(static_cast<std::size_t>(stateCount) * kAsciiTerminalSymbols, AsciiAction{});
    gotos.assign(static_cast<std::size_t>(stateCount) * nonterminals, -1);
    conflicts = 0;

    // Reductions per merged state and terminal, the earliest rule kept.
    std::vector<std::vector<int>> reduceRule(stateCount,
                                             std::vector<int>(kAsciiTerminalSymbols, -1));
    for (std::size_t s = 0; s < lr1States.size(); ++s) {
        const int ls = lalrOf[s];
        // States with the same core have the same transitions, to targets that share a core too,
        // so merged states write the same entries again rather than different ones.
        for (auto [symbol, target] : lr1Goto[s]) {
            if (isTerminal(symbol)) {
                actions[ls * kAsciiTerminalSymbols + symbol] = {
                    AsciiAction::Shift, static_cast<std::int16_t>(lalrOf[target])};
            } else {
                gotos[ls * nonterminals + (symbol - kAsciiTerminalSymbols)] = lalrOf[target];
            }
        }
        for (Item item : lr1States[s]) {
            const RuleDef& r = rules_[itemRule(item)];
            if (static_cast<std::size_t>(itemDot(item)) != r.rhs.size()) {
                continue;
            }
            // Merging unites the look-aheads of all states behind `ls`. If rules 3 and 5 both end
            // on the same terminal, the slot keeps 3 and the conflict count goes up; a clash
            // present in several merged states is counted for each, so only a count of zero is
            // exact.
            int& slot = reduceRule[ls][itemLookahead(item)];
            if (slot >= 0 && slot != itemRule(item)) {
                ++conflicts;
            }
            slot = slot < 0 ? itemRule(item) : std::min(slot, itemRule(item));
        }
    }

    for (int ls = 0; ls < stateCount; ++ls) {
        AsciiAction* row = &actions[ls * kAsciiTerminalSymbols];
        // Counts only reductions that reached the table; those that lost to a shift have no say in
        // the default.
        std::map<int, int> uses;  // rule -> terminals it reduces on
        for (int tt = 0; tt < kAsciiTerminalSymbols; ++tt) {
            const int rule = reduceRule[ls][tt];
            if (rule < 0) {
                continue;
            }
            if (row[tt].kind == AsciiAction::Shift) {
                ++conflicts;  // shift wins
                continue;
            }
            row[tt] = {AsciiAction::Reduce, static_cast<std::int16_t>(rule)};
            ++uses[rule];
        }
        // A state that can shift the error symbol reports errors at once; every other state
        // reduces by its most common rule on any terminal it has no entry for.
        if (row[kAsciiSymError].kind == AsciiAction::Shift || uses.empty()) {
            continue;
        }
        // After an integer that may be a value or a path element, the number rule applies on seven
        // terminals (six units and the line end) and the element rule on two (slash and blank), so
        // the number rule becomes the default. On a tie the lower rule number wins, as the map is
        // walked upwards and only a larger count replaces the choice.
        int defaultRule = -1;
        int most = 0;
        for (auto [rule, count] : uses) {
            if (count > most) {
                most = count;
                defaultRule = rule;
            }
        }
        for (int tt = 0; tt < kAsciiTerminalSymbols; ++tt) {
            // The error column never gets a default, so it holds only what the grammar itself
            // allows there.
            if (row[tt].kind == AsciiAction::Error && tt != kAsciiSymError) {
                row[tt] = {AsciiAction::Reduce, static_cast<std::int16_t>(defaultRule)};
            }
        }
    }
}

}  // namespace

// The steps depend on each other: consistent_ is read off the finished action table, default
// reductions included.
AsciiParseTables::AsciiParseTables() {
    for (const RuleDef& r : ruleDefs()) {
        shapes_.push_back({r.lhs, static_cast<int>(r.rhs.size())});
    }
    Builder().build(actions_, gotos_, stateCount_, conflicts_);
    consistent_.assign(stateCount_, -1);
    for (int state = 0; state < stateCount_; ++state) {
        // Terminal 0 supplies the candidate rule, and each other terminal must agree with it. The
        // error column is left out, since defaults are not written there and it would rule out
        // nearly every such state.
        const AsciiAction first = action(state, 0);
        bool same = first.kind == AsciiAction::Reduce;
        for (int tt = 1; same && tt < kAsciiTerminalSymbols; ++tt) {
            const AsciiAction a = action(state, tt);
            same =
                tt == kAsciiSymError || (a.kind == AsciiAction::Reduce && a.target == first.target);
        }
        if (same) {
            consistent_[state] = first.target;
        }
    }
}

const AsciiParseTables& AsciiGrammarTables() {
    // Built by the first caller; the language makes others that arrive meanwhile wait until the
    // tables are complete.
    static const AsciiParseTables tables;
    return tables;
}

}  // namespace trlab::impl
