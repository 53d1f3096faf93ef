/*
 * Turns a text such as "R=1k||C=100n" into a tree of circuit elements and works out what each
 * input of an impedance channel sees of a drive across it. Parsing builds the tree once;
 * impedance, edge resistance and reactance count are then each found by walking it from the root.
 * A sinusoid is scaled and turned by the gain at its own frequency. A square wave is split by the
 * gains at DC and at its edges, with harmonics filling in where that split does not suffice. An
 * open circuit travels through these steps as an infinite real part, which they test before
 * dividing.
 */
#include "sim/models/sim_device_under_test.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace trlab {

// A leaf uses only `value` (Ohm, farad or henry by its kind), and a series or parallel node only
// its two children, which are both set. The nodes are const once linked, so copies of a device can
// share one tree.
struct SimDeviceUnderTest::Node {
    enum Kind { kResistor, kCapacitor, kInductor, kSeries, kParallel } kind;
    double value = 0.0;
    std::shared_ptr<const Node> left;
    std::shared_ptr<const Node> right;
};

namespace {

using Complex = std::complex<double>;
using NodePtr = std::shared_ptr<const SimDeviceUnderTest::Node>;
using Node = SimDeviceUnderTest::Node;

const double kInfinity = std::numeric_limits<double>::infinity();

// Recursive descent with one method per precedence level. A null node means failure, and each
// caller passes it up at once without reading further text.
class Parser {
  public:
    Parser(std::string_view text, std::string& error) : text_(text), error_(error) {}

    NodePtr parseAll() {
        NodePtr node = series(0);
        skipSpace();
        // A valid network may end before the text does: "R=1k)" parses as R=1k and leaves the
        // bracket, which is refused here.
        if (node && pos_ != text_.size()) {
            return fail("unexpected '" + std::string(1, text_[pos_]) + "'");
        }
        return node;
    }

  private:
    NodePtr fail(const std::string& why) {
        // Only the first fault is kept, so the message names the innermost cause. This relies on
        // the error string being empty when parsing starts.
        if (error_.empty()) {
            error_ = why + " at position " + std::to_string(pos_);
        }
        return nullptr;
    }

    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }

    // Spaces before the token are skipped even when it does not match, which is harmless because
    // the token tried next skips them too.
    bool take(std::string_view token) {
        skipSpace();
        if (text_.substr(pos_, token.size()) == token) {
            pos_ += token.size();
            return true;
        }
        return false;
    }

    NodePtr join(Node::Kind kind, NodePtr left, NodePtr right) {
        auto node = std::make_shared<Node>();
        node->kind = kind;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }

    // Operands come from parallel(), which makes "||" bind tighter: "R=1+R=2||R=3" becomes 1 +
    // (2||3). The loop joins from the left, so a chain of operators deepens the tree, not the
    // parser's recursion.
    NodePtr series(int depth) {
        NodePtr node = parallel(depth);
        while (node && take("+")) {
            NodePtr right = parallel(depth);
            if (!right) {
                return nullptr;
            }
            node = join(Node::kSeries, node, right);
        }
        return node;
    }

    NodePtr parallel(int depth) {
        NodePtr node = term(depth);
        while (node && take("||")) {
            NodePtr right = term(depth);
            if (!right) {
                return nullptr;
            }
            node = join(Node::kParallel, node, right);
        }
        return node;
    }

    NodePtr term(int depth) {
        if (take("(")) {
            // The depth grows by one per open bracket, so 16 nested brackets pass and the 17th is
            // refused before the recursion goes further.
            if (depth + 1 > SimDeviceUnderTest::kMaxNesting) {
                return fail("too deeply nested");
            }
            NodePtr node = series(depth + 1);
            if (node && !take(")")) {
                return fail("missing ')'");
            }
            return node;
        }
        return element();
    }

    NodePtr element() {
        skipSpace();
        if (pos_ >= text_.size()) {
            return fail("element expected");
        }
        Node::Kind kind;
        switch (std::toupper(static_cast<unsigned char>(text_[pos_]))) {
        case 'R': kind = Node::kResistor; break;
        case 'C': kind = Node::kCapacitor; break;
        case 'L': kind = Node::kInductor; break;
        default: return fail("R, C or L expected");
        }
        ++pos_;
        if (!take("=")) {
            return fail("'=' expected");
        }
        skipSpace();
        std::size_t end = pos_;
        // A sign belongs to the number only directly after an exponent's e. In "R=10+L=1m" the
        // scan therefore stops at the "+", which stays an operator, while "1e-3" is taken whole.
        while (end < text_.size() &&
               (std::isdigit(static_cast<unsigned char>(text_[end])) || text_[end] == '.' ||
                text_[end] == 'e' || text_[end] == 'E' ||
                ((text_[end] == '-' || text_[end] == '+') && end > pos_ &&
                 (text_[end - 1] == 'e' || text_[end - 1] == 'E')))) {
            ++end;
        }
        const std::string number(text_.substr(pos_, end - pos_));
        char* parsedEnd = nullptr;
        double value = number.empty() ? 0.0 : std::strtod(number.c_str(), &parsedEnd);
        // The scan accepts sequences that are not numbers, such as "1.2.3" or "1e". The conversion
        // stops early on those, so its end differs from the text's end.
        if (number.empty() || parsedEnd != number.c_str() + number.size()) {
            return fail("number expected");
        }
        pos_ = end;
        if (pos_ < text_.size()) {
            // The prefix must follow the number without a space, and its case counts: "1m" is 1e-3
            // and "1M" is 1e6, although the element letters are accepted in either case.
            const char prefix = text_[pos_];
            const double scale = prefix == 'p'   ? 1e-12
                                 : prefix == 'n' ? 1e-9
                                 : prefix == 'u' ? 1e-6
                                 : prefix == 'm' ? 1e-3
                                 : prefix == 'k' ? 1e3
                                 : prefix == 'M' ? 1e6
                                 : prefix == 'G' ? 1e9
                                                 : 0.0;
            if (scale != 0.0) {
                value *= scale;
                ++pos_;
            }
        }
        // Tested after scaling, so a value that overflows to infinity or underflows to 0 is
        // refused too. The tree then holds only positive finite values.
        if (!std::isfinite(value) || value <= 0.0) {
            return fail("a positive finite value expected");
        }
        auto node = std::make_shared<Node>();
        node->kind = kind;
        node->value = value;
        return node;
    }

    std::string_view text_;
    std::string& error_;
    std::size_t pos_ = 0;
};

Complex impedanceOf(const Node& node, double frequency) {
    const double w = 2.0 * std::numbers::pi * frequency;
    switch (node.kind) {
    case Node::kResistor: return {node.value, 0.0};
    case Node::kCapacitor:
        // The open is written as a real infinity because callers look for it in the real part; the
        // plain formula would put it in the imaginary part.
        return w == 0.0 ? Complex(kInfinity, 0.0) : Complex(0.0, -1.0 / (w * node.value));
    case Node::kInductor: return {0.0, w * node.value};
    case Node::kSeries: {
        const Complex a = impedanceOf(*node.left, frequency);
        const Complex b = impedanceOf(*node.right, frequency);
        return std::isinf(a.real()) || std::isinf(b.real()) ? Complex(kInfinity, 0.0) : a + b;
    }
    case Node::kParallel: {
        const Complex a = impedanceOf(*node.left, frequency);
        const Complex b = impedanceOf(*node.right, frequency);
        // An open branch carries no current, so the other branch alone counts. With both open, the
        // one returned is open as well.
        if (std::isinf(a.real())) {
            return b;
        }
        if (std::isinf(b.real())) {
            return a;
        }
        // Two shorts in parallel, such as two inductors at 0 Hz, would otherwise divide 0 by 0.
        if (a == Complex(0.0, 0.0) || b == Complex(0.0, 0.0)) {
            return {0.0, 0.0};
        }
        return a * b / (a + b);
    }
    }
    return {0.0, 0.0};
}

// The network's resistance far above its corners: C a short, L an open.
double edgeResistanceOf(const Node& node) {
    switch (node.kind) {
        case Node::kResistor:
            return node.value;
        case Node::kCapacitor:
            return 0.0;
        case Node::kInductor:
            return kInfinity;
        case Node::kSeries:
            return edgeResistanceOf(*node.left) + edgeResistanceOf(*node.right);
        case Node::kParallel: {
            const double a = edgeResistanceOf(*node.left);
            const double b = edgeResistanceOf(*node.right);
            if (std::isinf(a)) {
                return b;
            }
            if (std::isinf(b)) {
                return a;
            }
            // Two branches of 0 Ohm, such as parallel capacitors, have no sum to divide by and
            // stay a short.
            return a + b > 0.0 ? a * b / (a + b) : 0.0;
        }
    }
    return kInfinity;
}

// Elements are counted as written, not merged: two capacitors in parallel count as 2, even though
// they act as one.
unsigned reactancesOf(const Node& node) {
    switch (node.kind) {
        case Node::kResistor:
            return 0;
        case Node::kCapacitor:
        case Node::kInductor:
            return 1;
        case Node::kSeries:
        case Node::kParallel:
            return reactancesOf(*node.left) + reactancesOf(*node.right);
    }
    return 0;
}

}  // namespace

std::optional<SimDeviceUnderTest> SimDeviceUnderTest::parse(std::string_view text,
                                                            std::string& error) {
    error.clear();
    // The length limit also bounds the depth of the tree, which the recursive walks depend on.
    if (text.size() > kMaxTextLength) {
        error = "longer than " + std::to_string(kMaxTextLength) + " characters";
        return std::nullopt;
    }
    Parser parser(text, error);
    NodePtr root = parser.parseAll();
    if (!root) {
        return std::nullopt;
    }
    SimDeviceUnderTest dut;
    dut.root_ = std::move(root);
    dut.text_ = std::string(text);
    return dut;
}

Complex SimDeviceUnderTest::impedance(double frequency) const {
    return root_ ? impedanceOf(*root_, frequency) : Complex(kInfinity, 0.0);
}

double SimDeviceUnderTest::edgeResistance() const {
    return root_ ? edgeResistanceOf(*root_) : kInfinity;
}

unsigned SimDeviceUnderTest::reactances() const {
    return root_ ? reactancesOf(*root_) : 0;
}

// The drive is taken as a real phasor, so the results' angles are relative to it. With 1 V across
// 1 kOhm and a gain of 100 V/A, the voltage input reads -1 V and the current input -0.1 V. An open
// leaves the current at 0.
SimImpedanceSignals SimImpedanceChannelSignals(const SimDeviceUnderTest& dut,
                                               double driveAmplitude, double frequency,
                                               double transimpedanceGain) {
    const Complex z = dut.impedance(frequency);
    const Complex v(driveAmplitude, 0.0);
    Complex i = 0.0;
    if (z == Complex(0.0, 0.0)) {
        // A short (an inductor at DC): the current has no bound, and clips any range.
        if (driveAmplitude != 0.0) {
            i = std::copysign(kInfinity, driveAmplitude);
        }
    } else if (!std::isinf(z.real())) {
        i = v / z;
    }
    return {-v, -i * transimpedanceGain};
}

SimTestSignal SimImpedanceInputSignal(const SimDeviceUnderTest& dut, const SimTestSignal& drive,
                                      std::uint32_t input, double transimpedanceGain) {
    if (input != kSimDutCurrentInput && input != kSimDutVoltageInput) {
        return drive;
    }
    const SimImpedanceSignals signals =
        SimImpedanceChannelSignals(dut, drive.amplitude, drive.frequency, transimpedanceGain);
    const Complex seen =
        input == kSimDutVoltageInput ? signals.voltageInput : signals.currentInput;
    SimTestSignal result = drive;
    result.amplitude = std::abs(seen);
    // A zero phasor has no meaningful angle, so the drive's phase is kept. Otherwise the sign of
    // the result goes into the phase, since the amplitude is a magnitude.
    result.phase = drive.phase + (result.amplitude > 0.0 ? std::arg(seen) : 0.0);
    return result;
}

namespace {

// What input `input` sees of a drive of 1 V at `frequency` Hz, as a phasor.
Complex gainAt(const SimDeviceUnderTest& dut, double frequency, std::uint32_t input,
               double transimpedanceGain) {
    const SimTestSignal unit{.amplitude = 1.0, .frequency = frequency, .phase = 0.0};
    const SimTestSignal seen = SimImpedanceInputSignal(dut, unit, input, transimpedanceGain);
    return std::polar(seen.amplitude, seen.phase);
}

// The gain of `input` for a resistance `ohms` across it: the voltage input's -1, the current
// input's -gain / R (0 for an open, infinite for a short).
double resistiveGain(double ohms, std::uint32_t input, double transimpedanceGain) {
    if (input == kSimDutVoltageInput) {
        return -1.0;
    }
    if (std::isinf(ohms)) {
        return 0.0;
    }
    return ohms > 0.0 ? -transimpedanceGain / ohms : -kInfinity;
}

// What `input` sees of the square wave `square` (see the header).
void addSquareThrough(const SimDeviceUnderTest& dut, const SimTestSignal& square,
                      std::uint32_t input, double transimpedanceGain,
                      std::vector<SimTestSignal>& seen) {
    const double atEdges = resistiveGain(dut.edgeResistance(), input, transimpedanceGain);
    // At 0 Hz capacitors are open and inductors are shorts, so the impedance is purely real and
    // its real part is the whole of it.
    const double atDc = resistiveGain(dut.impedance(0.0).real(), input, transimpedanceGain);
    // Here a negative gain stays in the amplitude's sign and the phase is untouched, so the edges
    // keep their places in time.
    const auto add = [&](double gain, double highPass) {
        if (gain != 0.0) {
            SimTestSignal line = square;
            line.amplitude *= gain;
            line.highPass = highPass;
            seen.push_back(line);
        }
    };
    // Without reactances the gain is the same at every frequency, so the edge gain describes the
    // whole wave.
    if (input == kSimDutVoltageInput || dut.reactances() == 0) {
        add(atEdges, 0.0);
        return;
    }
    if (dut.reactances() == 1 && std::isfinite(atEdges) && std::isfinite(atDc)) {
        // H(f) = Hinf + (H0 - Hinf) / (1 + j f / fc): the corner from the gain at the drive's
        // frequency.
        const double f = std::fabs(square.frequency);
        // Solving the formula above gives q = 1 + j f / fc, so the imaginary part yields the
        // corner. For R=10+L=1m, a gain of 100 V/A and f = 1592 Hz, H0 is -10, Hinf is 0 and q is
        // about 1 + j, so fc is about 1592 Hz.
        const Complex q = (atDc - atEdges) / (gainAt(dut, f, input, transimpedanceGain) - atEdges);
        const double corner = f / q.imag();
        if (std::isfinite(corner) && corner > 0.0) {
            add(atDc, 0.0);
            // In that example the two parts have gains -10 and +10, so their jumps cancel at each
            // edge and the inductor's current stays continuous.
            add(atEdges - atDc, corner);
            return;
        }
    }
    const bool bounded = std::isfinite(atEdges);
    if (bounded) {
        add(atEdges, 0.0);
    }
    for (const SimTestSignal& h : SimSquareHarmonics(square, kSimDutSquareHarmonics)) {
        // This harmonic's gain beyond the edges'.
        Complex gain = gainAt(dut, h.frequency, input, transimpedanceGain);
        if (bounded) {
            // The square wave added above already carries the edge gain at every harmonic, so only
            // the difference is left to add.
            gain -= atEdges;
        }
        // Drops harmonics whose remainder is mere rounding, measured against the edge gain but
        // never against less than 1: an edge gain of -100 gives a limit of 1e-10.
        if (std::abs(gain) <= 1e-12 * std::max(1.0, bounded ? std::fabs(atEdges) : 0.0)) {
            continue;
        }
        SimTestSignal line = h;
        line.amplitude *= std::abs(gain);
        line.phase += std::arg(gain);
        seen.push_back(line);
    }
}

}  // namespace

std::vector<SimTestSignal> SimImpedanceInputSignals(const SimDeviceUnderTest& dut,
                                                    const std::vector<SimTestSignal>& drive,
                                                    std::uint32_t input,
                                                    double transimpedanceGain) {
    std::vector<SimTestSignal> seen;
    seen.reserve(drive.size());
    const bool wired = input == kSimDutCurrentInput || input == kSimDutVoltageInput;
    for (const SimTestSignal& part : drive) {
        // A square wave that already has a high-pass must go the other way, because
        // addSquareThrough overwrites that corner. One at 0 Hz has no edges to follow.
        if (wired && part.square && part.frequency != 0.0 && !(part.highPass > 0.0)) {
            addSquareThrough(dut, part, input, transimpedanceGain, seen);
            continue;
        }
        for (const SimTestSignal& line : SimSinusoidsOf({part})) {
            seen.push_back(SimImpedanceInputSignal(dut, line, input, transimpedanceGain));
        }
    }
    return seen;
}

double SimPeakOf(const std::vector<SimTestSignal>& signals) {
    double peak = 0.0;
    for (const SimTestSignal& s : signals) {
        // Adding peaks ignores phase, so the result is a bound that the sum may never reach: lines
        // of 1 V and 0.5 V count as 1.5 V. An empty list gives 0.
        peak += SimLinePeak(s);
    }
    return peak;
}

}  // namespace trlab
