/*
 * Gathers received bytes, cuts them into tokens and hands a line's tokens to the parser once its
 * LineEnd token has come. Bytes that may still grow into a longer token stay in pending_ and are
 * scanned again on the next feed. Dropping an overlong line is a state that lasts across feeds
 * until a newline comes.
 */
#include "server/ascii/ascii_interpreter.h"

#include "server/ascii/ascii_scanner.h"

namespace trlab {

AsciiInterpreter::AsciiInterpreter(AsciiCommandSink& sink) : parser_(sink) {}

void AsciiInterpreter::feed(std::string_view data) {
    pending_.append(data);
    std::size_t pos = 0;
    for (;;) {
        // The parser asks the sink before each request; once it has ended, what waits is
        // dropped without being scanned.
        if (parser_.sinkEnded()) {
            pending_.clear();
            line_.clear();
            lineBytes_ = 0;
            discarding_ = false;
            return;
        }
        if (discarding_) {
            // Just a newline ends the drop; a ';' or carriage return, which ends a line elsewhere,
            // is passed over.
            const std::size_t newline = pending_.find('\n', pos);
            if (newline == std::string::npos) {
                pending_.clear();
                return;
            }
            pos = newline + 1;
            discarding_ = false;
            // The made-up line goes through runLine like a typed one, so the parser itself reports
            // the error.
            AsciiToken tooLong;
            tooLong.kind = AsciiTokenKind::TooLong;
            line_.push_back(std::move(tooLong));
            line_.push_back(AsciiToken{});  // LineEnd
            runLine();
            continue;
        }
        if (pos >= pending_.size()) {
            break;
        }
        AsciiToken token;
        const AsciiScanMatch m =
            AsciiScanToken(std::string_view(pending_).substr(pos), false, token);
        if (m.result == AsciiScanResult::NeedMore) {
            break;
        }
        pos += m.length;
        lineBytes_ += m.length;
        if (m.result == AsciiScanResult::Skipped) {
            continue;
        }
        const bool lineEnd = token.kind == AsciiTokenKind::LineEnd;
        line_.push_back(std::move(token));
        // The line end is tested before the size, so 16384 bytes followed by a newline still run.
        if (lineEnd) {
            runLine();
        } else if (lineBytes_ > kMaxLineBytes) {
            startDiscarding();
        }
    }
    pending_.erase(0, pos);
    // Counts the unfinished token too: a long open string yields no token, so lineBytes_ alone
    // would not bound it.
    if (!discarding_ && lineBytes_ + pending_.size() > kMaxLineBytes) {
        startDiscarding();
        const std::size_t newline = pending_.find('\n');
        // Keeps the newline itself, because the discarding branch looks for it.
        pending_.erase(0, newline == std::string::npos ? pending_.size() : newline);
        if (!pending_.empty()) {
            feed({});  // the newline that ends the dropped line is already here
        }
    }
}

void AsciiInterpreter::startDiscarding() {
    discarding_ = true;
    line_.clear();
    lineBytes_ = 0;
}

void AsciiInterpreter::runLine() {
    for (const AsciiToken& token : line_) {
        if (!parser_.push(token)) {
            break;  // nesting too deep: the rest of the line is dropped without a message
        }
    }
    line_.clear();
    lineBytes_ = 0;
}

}  // namespace trlab
