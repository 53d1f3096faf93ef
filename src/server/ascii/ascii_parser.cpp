/*
 * Runs a table-driven shift-reduce parser whose rule actions compute values, build path texts and
 * call the sink. Each token goes through push, which reduces until the token can be shifted and
 * then carries out the reductions that need no further token. An action can refuse its input,
 * which takes the same recovery route as a token that does not fit. The stack holds a state and a
 * value for each symbol, above a bottom entry that recovery and reductions leave in place. When
 * push fails, the parser has already been reset.
 */
#include "server/ascii/ascii_parser.h"

#include <cmath>
#include <limits>
#include <string>

namespace trlab {

namespace {

using impl::AsciiAction;
using impl::AsciiRule;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// On overflow the wrapped result is thrown away and the limit on the side of the true result is
// returned; positive is read in that case only.
std::int64_t saturate(bool overflow, std::int64_t result, bool positive) {
    if (!overflow) {
        return result;
    }
    return positive ? kInt64Max : kInt64Min;
}

// The rules whose action is a request to the sink.
bool isRequest(AsciiRule rule) {
    // A new rule that calls the sink must be listed here too; otherwise evaluate would run it even
    // after the sink has ended.
    switch (rule) {
        case AsciiRule::CommandGetPaths:
        case AsciiRule::CommandGetWorking:
        case AsciiRule::CommandSetPaths:
        case AsciiRule::CommandSetWorking:
        case AsciiRule::CommandCd:
        case AsciiRule::CommandCdQuery:
        case AsciiRule::CommandPwd:
        case AsciiRule::CommandLsPaths:
        case AsciiRule::CommandLs:
        case AsciiRule::CommandTrPaths:
        case AsciiRule::CommandTr:
        case AsciiRule::CommandSubsPaths:
        case AsciiRule::CommandSubs:
        case AsciiRule::CommandUnsubsPaths:
        case AsciiRule::CommandUnsubs:
        case AsciiRule::CommandProto:
        case AsciiRule::CommandProtoFlag:
        case AsciiRule::CommandUpdate:
        case AsciiRule::CommandHelp:
        case AsciiRule::CommandExit:
        case AsciiRule::LineError:
            return true;
        default:
            return false;
    }
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    const bool overflow = __builtin_mul_overflow(a, b, &r);
    // Equal signs give a positive product. A zero factor cannot overflow, so its sign does not
    // matter.
    return saturate(overflow, r, (a < 0) == (b < 0));
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    const bool overflow = __builtin_add_overflow(a, b, &r);
    // A sum overflows only when both operands have the same sign, so the sign of a alone tells the
    // direction.
    return saturate(overflow, r, a > 0);
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    const bool overflow = __builtin_sub_overflow(a, b, &r);
    // Zero counts as positive here: 0 minus the smallest int64 overflows upwards and must give the
    // largest, while a negative a can only overflow downwards.
    return saturate(overflow, r, a >= 0);
}

double asReal(const AsciiValue& v) {
    return v.kind == AsciiValue::Kind::Integer ? static_cast<double>(v.integer) : v.real;
}

// Keeps an integer an integer, so 2 with factor 1000 stays exactly 2000 while 1.5 becomes the real
// 1500.0. 10000000000 with factor 1000000000 exceeds the int64 range and gives its maximum.
AsciiValue scaleUp(const AsciiValue& v, std::int64_t factor) {
    if (v.kind == AsciiValue::Kind::Integer) {
        return AsciiValue::fromInteger(saturatingMul(v.integer, factor));
    }
    return AsciiValue::fromReal(v.real * static_cast<double>(factor));
}

AsciiValue tokenValue(const AsciiToken& token) {
    switch (token.kind) {
        case AsciiTokenKind::Integer:
            return AsciiValue::fromInteger(token.integer);
        case AsciiTokenKind::Real:
            return AsciiValue::fromReal(token.real);
        case AsciiTokenKind::Name:
        case AsciiTokenKind::String:
            return AsciiValue::fromText(token.text);
        // Punctuation, keywords and line ends have no value of their own; their stack entries
        // merely keep the positions that evaluate counts by.
        default:
            return {};
    }
}

// "%s<sep>%s" when it fits the text limit.
std::optional<AsciiValue> join(const AsciiValue& a, char separator, const AsciiValue& b) {
    // The separator counts too: with a limit of 1023, texts of 1000 and 22 characters fit and 1000
    // and 23 do not. The empty result makes reduce report Refused.
    if (a.text.size() + 1 + b.text.size() > kAsciiMaxText) {
        return std::nullopt;
    }
    std::string joined;
    joined.reserve(a.text.size() + 1 + b.text.size());
    joined.append(a.text).push_back(separator);
    joined.append(b.text);
    return AsciiValue::fromText(std::move(joined));
}

}  // namespace

AsciiParser::AsciiParser(AsciiCommandSink& sink)
    : sink_(sink), tables_(impl::AsciiGrammarTables()) {
    // Only a starting capacity; deeper nesting makes the vector grow, up to kMaxStackDepth.
    stack_.reserve(200);
    reset();
}

void AsciiParser::reset() {
    stack_.clear();
    // The start state at the bottom has no symbol. It keeps stack_.back() valid even when all
    // symbols have been reduced or popped.
    stack_.push_back({0, {}});
    errorStatus_ = 0;
}

bool AsciiParser::pushEntry(int state, AsciiValue value) {
    // Leaves the stack as it was; the failure travels up to push or reduceConsistent, which resets
    // the parser.
    if (stack_.size() >= kMaxStackDepth) {
        return false;
    }
    stack_.push_back({state, std::move(value)});
    return true;
}

// A token that does not fit starts recovery and is then tried again from the error state. If it
// still does not fit, errorStatus_ is 3, as nothing has been shifted since, and the token is
// dropped. Thus a bad line loses token after token until one fits, without a new error for each.
bool AsciiParser::push(const AsciiToken& token) {
    const int terminal = static_cast<int>(token.kind);
    for (;;) {
        const AsciiAction action = tables_.action(stack_.back().state, terminal);
        if (action.kind == AsciiAction::Shift) {
            if (!pushEntry(action.target, tokenValue(token))) {
                reset();
                return false;
            }
            if (errorStatus_ > 0) {
                --errorStatus_;
            }
            // Reducing right after the shift lets a finished command run now instead of when the
            // next token arrives, which may be much later.
            return reduceConsistent();
        }
        if (action.kind == AsciiAction::Reduce) {
            const ReduceResult r = reduce(static_cast<AsciiRule>(action.target));
            if (r == ReduceResult::Done) {
                // The reduction changed the top state, so the same token is looked up again;
                // several reductions may come before its shift.
                continue;
            }
            if (r == ReduceResult::Overflow) {
                reset();
                return false;
            }
            // The action refused: recover and try the token again from the error state.
        } else if (errorStatus_ == 3) {
            // Just recovered and this token still does not fit: drop it.
            if (!recover()) {
                reset();
                return false;
            }
            return reduceConsistent();
        }
        if (!recover()) {
            reset();
            return false;
        }
    }
}

// Loops because one reduction can expose a state that again has a single possible rule. A refused
// action, such as a path list grown too long, recovers here without a token at hand, and the loop
// goes on from the error state.
bool AsciiParser::reduceConsistent() {
    for (int rule; (rule = tables_.consistentRule(stack_.back().state)) >= 0;) {
        const ReduceResult r = reduce(static_cast<AsciiRule>(rule));
        if (r == ReduceResult::Overflow || (r == ReduceResult::Refused && !recover())) {
            reset();
            return false;
        }
    }
    return true;
}

bool AsciiParser::recover() {
    // Set back to 3 on every recovery, including the one that drops a token, so the count down
    // starts only with the first token that fits.
    errorStatus_ = 3;
    while (tables_.action(stack_.back().state, impl::kAsciiSymError).kind != AsciiAction::Shift) {
        // The bottom entry is tested for the error symbol but never popped; if it cannot take the
        // symbol either, the caller has to reset.
        if (stack_.size() == 1) {
            return false;
        }
        stack_.pop_back();
    }
    return pushEntry(tables_.action(stack_.back().state, impl::kAsciiSymError).target, {});
}

AsciiParser::ReduceResult AsciiParser::reduce(AsciiRule rule) {
    const impl::AsciiRuleShape shape = tables_.rule(rule);
    // Points at the rule's first symbol inside the stack. For an empty rule it points past the
    // last entry and must not be read.
    const Entry* rhs = stack_.data() + (stack_.size() - static_cast<std::size_t>(shape.length));
    std::optional<AsciiValue> result = evaluate(rule, rhs);
    // Must follow evaluate, which reads the values through rhs. On a refusal the symbols are gone
    // as well and no left-hand side replaces them, so the caller must recover before it goes on.
    stack_.resize(stack_.size() - static_cast<std::size_t>(shape.length));
    if (!result) {
        return ReduceResult::Refused;
    }
    // The state to go to depends on the entry below the popped symbols, so this lookup has to come
    // after the resize.
    const int next = tables_.gotoState(stack_.back().state, shape.lhs);
    // Replacing n >= 0 entries by one: only an empty rule can grow the stack.
    return pushEntry(next, std::move(*result)) ? ReduceResult::Done : ReduceResult::Overflow;
}

std::optional<AsciiValue> AsciiParser::evaluate(AsciiRule rule, const Entry* rhs) {
    // Counts from 1, as positions in a rule do: where a command's paths are v(3), v(1) and v(2)
    // are the two symbols before them.
    auto v = [rhs](int i) -> const AsciiValue& { return rhs[i - 1].value; };
    // Each request (a syntax error is answered too) first asks whether the session still
    // wants it; once ended, the rest is parsed but nothing more is carried out.
    if (isRequest(rule) && (sinkEnded_ || (sinkEnded_ = sink_.ended()))) {
        // A filled result, not nullopt: the rule still counts as reduced, where nullopt would
        // start error recovery. The answer is kept in sinkEnded_, so ended() is not called again
        // after it was true.
        return AsciiValue{};
    }
    switch (rule) {
        case AsciiRule::ScaledGiga:
            return scaleUp(v(1), 1000000000);
        case AsciiRule::ScaledMega:
            return scaleUp(v(1), 1000000);
        case AsciiRule::ScaledKilo:
            return scaleUp(v(1), 1000);
        case AsciiRule::ScaledMilli:
            // Scaling down always gives a real, even from an integer: 5 becomes 0.005 instead of
            // being rounded to 0.
            return AsciiValue::fromReal(asReal(v(1)) * 1e-3);
        case AsciiRule::ScaledMicro:
            return AsciiValue::fromReal(asReal(v(1)) * 1e-6);
        case AsciiRule::ScaledNano:
            return AsciiValue::fromReal(asReal(v(1)) * 1e-9);
        case AsciiRule::PrimaryParen:
            return v(2);
        case AsciiRule::UnaryPlus:
            return v(2);
        case AsciiRule::UnaryMinus:
            if (v(2).kind == AsciiValue::Kind::Integer) {
                // Goes through the saturating subtraction because the smallest int64 has no
                // positive counterpart.
                return AsciiValue::fromInteger(saturatingSub(0, v(2).integer));
            }
            return AsciiValue::fromReal(-v(2).real);
        case AsciiRule::TermDivide:
            // Never an integer division: 7 / 2 gives 3.5. A zero divisor raises no syntax error;
            // under IEEE arithmetic 1 / 0 is infinity.
            return AsciiValue::fromReal(asReal(v(1)) / asReal(v(3)));
        case AsciiRule::ExpressionAdd:
        case AsciiRule::ExpressionSubtract: {
            const bool add = rule == AsciiRule::ExpressionAdd;
            if (v(1).kind == AsciiValue::Kind::Integer && v(3).kind == AsciiValue::Kind::Integer) {
                // Two integers stay exact and saturate at the limits; one real operand turns the
                // whole sum into a real.
                return AsciiValue::fromInteger(add ? saturatingAdd(v(1).integer, v(3).integer)
                                                   : saturatingSub(v(1).integer, v(3).integer));
            }
            return AsciiValue::fromReal(add ? asReal(v(1)) + asReal(v(3))
                                            : asReal(v(1)) - asReal(v(3)));
        }
        case AsciiRule::ElementEmpty:
            // Joined with a slash, an empty element leaves just the slash: empty and "dev" give
            // "/dev".
            return AsciiValue::fromText({});
        case AsciiRule::ElementInteger:
            // The number is written out anew in decimal, so an element typed as 007 becomes "7"
            // and 0x10 becomes "16".
            return AsciiValue::fromText(std::to_string(static_cast<long long>(v(1).integer)));
        case AsciiRule::ElementParent:
            return AsciiValue::fromText("..");
        case AsciiRule::PathAppend:
            return join(v(1), '/', v(3));
        case AsciiRule::PathListAppend:
            // The whole list travels as one text with single spaces, so the sink has to split it
            // again.
            return join(v(1), ' ', v(3));

        case AsciiRule::CommandGetPaths:
            sink_.get(v(1).text);
            return AsciiValue{};
        case AsciiRule::CommandGetWorking:
            // An empty path text tells the sink that the command named no path; the other forms
            // without paths do the same.
            sink_.get({});
            return AsciiValue{};
        case AsciiRule::CommandSetPaths:
            sink_.set(v(1).text, v(3));
            return AsciiValue{};
        case AsciiRule::CommandSetWorking:
            sink_.set({}, v(1));
            return AsciiValue{};
        case AsciiRule::CommandCd:
            sink_.changeWorkingNode(v(3).text);
            return AsciiValue{};
        case AsciiRule::CommandCdQuery:
        case AsciiRule::CommandPwd:
            sink_.printWorkingPath();
            return AsciiValue{};
        case AsciiRule::CommandLsPaths:
            sink_.list(v(3).text, false);
            return AsciiValue{};
        case AsciiRule::CommandLs:
            sink_.list({}, false);
            return AsciiValue{};
        case AsciiRule::CommandTrPaths:
            sink_.list(v(3).text, true);
            return AsciiValue{};
        case AsciiRule::CommandTr:
            sink_.list({}, true);
            return AsciiValue{};
        case AsciiRule::CommandSubsPaths:
            sink_.subscribe(v(3).text, true);
            return AsciiValue{};
        case AsciiRule::CommandSubs:
            sink_.subscribe({}, true);
            return AsciiValue{};
        case AsciiRule::CommandUnsubsPaths:
            sink_.subscribe(v(3).text, false);
            return AsciiValue{};
        case AsciiRule::CommandUnsubs:
            sink_.subscribe({}, false);
            return AsciiValue{};
        case AsciiRule::CommandProto:
            // Without a flag the switch is unthrottled, the same as with a flag of 1.
            sink_.switchProtocol(v(3).text, true);
            return AsciiValue{};
        case AsciiRule::CommandProtoFlag:
            // Only the low 32 bits of the flag count, so 4294967296 acts like 0.
            sink_.switchProtocol(v(3).text, static_cast<std::int32_t>(v(5).integer) != 0);
            return AsciiValue{};
        case AsciiRule::CommandUpdate:
            sink_.rescan();
            return AsciiValue{};
        case AsciiRule::CommandHelp:
            sink_.help();
            return AsciiValue{};
        case AsciiRule::CommandExit:
            sink_.exit();
            return AsciiValue{};
        case AsciiRule::LineError:
            sink_.syntaxError();
            return AsciiValue{};

        case AsciiRule::CommandEmpty:
        case AsciiRule::LineCommand:
        case AsciiRule::LinesOne:
        case AsciiRule::LinesMore:
        case AsciiRule::Accept:
            return AsciiValue{};
        // Needs at least one symbol on the right-hand side. A new empty rule must get its own case
        // above, or v(1) would read past the stack.
        default:
            // Single-symbol rules pass their value on: number, scaled, primary, unary, term,
            // expression, value, element from NAME, path and path list.
            return v(1);
    }
}

}  // namespace trlab
