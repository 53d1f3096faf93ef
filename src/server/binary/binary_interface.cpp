/*
 * Turns framed binary requests into tree operations and frames the answers. Received bytes go
 * through InputBinaryMessage to the reader, which calls back handleRequest for a finished message;
 * handleBinaryCommand then answers a request without a path at once, or checks path and value
 * before it hands over to the subscription, listing or get/set part. Those parts look up nodes
 * under the shared command lock and let it go before they write or dispatch, since both may wait.
 * Answers to requests share one 12-byte header layout, built in replyMessage; the hello fills in
 * its own. A returned result code other than 0 goes back to the reader, which logs it.
 */
#include "server/binary/binary_interface.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundations/qx_result.h"
#include "server/binary/binary_listing.h"
#include "tree/command_messages.h"
#include "tree/dispatch_state.h"
#include "tree/path_resolution.h"
#include "tree/subscriptions.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

constexpr std::size_t kMaxPath = 127;

// Compares against the ASCII range directly, so neither the locale nor a negative char value plays
// a part.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The bound i + 5 <= size keeps text[i + 4] inside the string; a text shorter than five characters
// skips the loop and gives false.
bool hasVersionPattern(const std::string& text) {
    for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
        if (isDigit(text[i]) && isDigit(text[i + 1]) && text[i + 2] == '.' &&
            isDigit(text[i + 3]) && isDigit(text[i + 4])) {
            return true;
        }
    }
    return false;
}

// Gives 0 when fewer than two characters are left at `at` or one of them is not a digit, so the
// caller needs no bounds check of its own.
std::uint16_t twoDigits(const std::string& text, std::size_t at) {
    if (at + 2 > text.size() || !isDigit(text[at]) || !isDigit(text[at + 1])) {
        return 0;
    }
    return static_cast<std::uint16_t>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// The body of a request that names nodes: u16 N, N bytes of path, then the value.
struct PathArgument {
    std::string path;
    const std::uint8_t* rest = nullptr;
    std::uint32_t restLength = 0;
};

// The path ends at its first NUL or after n bytes, and is cut to kMaxPath, but the value is always
// taken from behind all n bytes. With n = 5, the bytes "/dev" and a NUL, then four more bytes, the
// body is 11 long: path "/dev", rest at offset 7, restLength 4. False means the body is shorter
// than its own count says, and `out` is then untouched.
bool readPath(const std::uint8_t* body, std::uint32_t bodyLength, PathArgument& out) {
    if (bodyLength < 2) {
        return false;
    }
    // Widened to 32 bits, so 2 + n is at most 65537 and cannot wrap in the comparison below.
    const std::uint32_t n = readLE<std::uint16_t>(body);
    if (bodyLength < 2 + n) {
        return false;
    }
    const char* text = reinterpret_cast<const char*>(body + 2);
    std::size_t length = 0;
    while (length < n && text[length] != '\0') {
        ++length;
    }
    out.path.assign(text, std::min(length, kMaxPath));
    out.rest = body + 2 + n;
    out.restLength = bodyLength - 2 - n;
    return true;
}

// Whether the value after the path is there in full (for a byte set, its count of bytes in
// `byteCount`).
bool valueIsComplete(std::uint16_t type, const PathArgument& arg, std::uint32_t& byteCount) {
    byteCount = 0;
    switch (type) {
        case kBinList:
        case kBinSetInteger:
        case kBinSetInteger2:
            return arg.restLength >= 4;
        case kBinSetDouble:
        case kBinSetDouble2:
            return arg.restLength >= 8;
        case kBinSetBytes:
        case kBinSetBytes2:
            if (arg.restLength < 4) {
                return false;
            }
            byteCount = readLE<std::uint32_t>(arg.rest);
            // The count comes from the client and may be near the 32-bit limit. Subtracting 4 from
            // restLength, which was just checked, cannot wrap, while adding 4 to the count could.
            // With restLength 10 a count of 6 passes and 7 does not.
            return byteCount <= arg.restLength - 4;
        // Gets and subscription changes carry nothing after the path; surplus bytes are ignored.
        default:
            return true;
    }
}

}  // namespace

bool isWriteRequest(std::uint16_t type) {
    switch (type) {
        case kBinSetInteger:
        case kBinSetInteger2:
        case kBinSetDouble:
        case kBinSetDouble2:
        case kBinSetBytes:
        case kBinSetBytes2:
        case kBinRescan:
            return true;
        default:
            return false;
    }
}

// The digits are read at fixed offsets, 0 here and 3 for the minor version: "16.04" gives 16 and
// 4.
std::uint16_t serverVersionMajor(const std::string& release) {
    return hasVersionPattern(release) ? twoDigits(release, 0) : 0;
}

std::uint16_t serverVersionMinor(const std::string& release) {
    return hasVersionPattern(release) ? twoDigits(release, 3) : 0;
}

IFaceDataBinary::IFaceDataBinary(SessionActionsInterface& session, BinaryServerVersion version,
                                 ClientPeer peer)
    : IFaceDataBase(session), version_(std::move(version)), peer_(std::move(peer)) {}

std::vector<std::uint8_t> IFaceDataBinary::replyMessage(std::uint16_t type, std::uint16_t reference,
                                                        const void* payload,
                                                        std::uint32_t payloadLength) {
    // Zero-filled, so header bytes 2-3 and 10-11, which nothing below writes, go out as 0. The
    // length field counts the header too: a 4-byte payload gives 16.
    std::vector<std::uint8_t> message(kBinaryHeaderSize + payloadLength, 0);
    writeLE<std::uint16_t>(message.data(), type);
    writeLE<std::uint32_t>(message.data() + 4, static_cast<std::uint32_t>(message.size()));
    writeLE<std::uint16_t>(message.data() + 8, reference);
    // Replies without a payload pass a null pointer, which must not reach memcpy.
    if (payloadLength > 0) {
        std::memcpy(message.data() + kBinaryHeaderSize, payload, payloadLength);
    }
    return message;
}

void IFaceDataBinary::writeReply(std::uint16_t type, std::uint16_t reference, const void* payload,
                                 std::uint32_t payloadLength) {
    const std::vector<std::uint8_t> message = replyMessage(type, reference, payload, payloadLength);
    write(message.data(), static_cast<std::uint32_t>(message.size()), kWriteReply);
}

// Called by the reader from within store(), while the rest of the refused body may still be on its
// way; the reader counts those bytes off without storing them.
void IFaceDataBinary::refused(std::uint16_t /*type*/, std::uint16_t reference) {
    std::uint8_t code[2];
    writeLE<std::uint16_t>(code, static_cast<std::uint16_t>(QX_ERROR_NO_MEMORY));
    writeReply(kBinUnknownReply, reference, code, sizeof code);
}

void IFaceDataBinary::writeRefusals(std::uint16_t reference,
                                    const std::vector<RefusedCommand>& refused) {
    std::uint8_t code[2];
    writeLE<std::uint16_t>(code, static_cast<std::uint16_t>(QX_ERROR_TIMEOUT));
    // One reply per refused copy, all with the same reference, so a client can match them against
    // the endpoint count it was sent. Copies refused for another reason are passed over.
    for (const RefusedCommand& copy : refused) {
        if (copy.reason == CommandRefusal::OwnerGone ||
            copy.reason == CommandRefusal::NodeRebuilt) {
            writeReply(kBinUnknownReply, reference, code, sizeof code);
        }
    }
}

bool IFaceDataBinary::dropUnfinishedRequest() {
    // Must be read before the reset, which sets the header count to 0 and would turn the reference
    // into 0.
    const std::uint16_t reference = reader_.unfinishedReference();
    reader_.reset();
    std::uint8_t code[2];
    writeLE<std::uint16_t>(code, static_cast<std::uint16_t>(QX_ERROR_TIMEOUT));
    writeReply(kBinUnknownReply, reference, code, sizeof code);
    return true;
}

int IFaceDataBinary::handleRequest(std::uint16_t type, std::uint16_t reference,
                                   const std::uint8_t* body, std::uint32_t bodyLength) {
    return handleBinaryCommand(body, bodyLength, type, reference, *this);
}

// True means the request is finished and its reply written. False passes a path request on to the
// body checks in handleBinaryCommand, so a new request type with a path must be added to the list
// of cases that return false, or it is answered as unknown.
bool IFaceDataBinary::answerWithoutPath(std::uint16_t type, std::uint16_t reference) {
    switch (type) {
        case kBinRescan:
            DispatcherRescanDevices();
            writeReply(kBinRescanReply, reference, nullptr, 0);
            return true;
        case kBinReserved1:
        case kBinReserved2:
        case kBinReserved3:
            // The reply type is computed as type + 1; this stops the build if the enum values are
            // ever moved apart.
            static_assert(kBinReserved1Reply == kBinReserved1 + 1 &&
                          kBinReserved2Reply == kBinReserved2 + 1 &&
                          kBinReserved3Reply == kBinReserved3 + 1);
            writeReply(static_cast<std::uint16_t>(type + 1), reference, nullptr, 0);
            return true;
        case kBinList:
        case kBinGet:
        case kBinGetUntagged:
        case kBinSetInteger:
        case kBinSetInteger2:
        case kBinSetDouble:
        case kBinSetDouble2:
        case kBinSetBytes:
        case kBinSetBytes2:
        case kBinSubscribe:
        case kBinUnsubscribe:
            return false;
        // Also reached by reply types sent as requests, such as 3 or 15. It counts as answered, so
        // the reader logs no error for it.
        default: {
            std::uint8_t code[2];
            writeLE<std::uint16_t>(code, QX_ERROR_UNKNOWN_REQUEST);
            writeReply(kBinUnknownReply, reference, code, sizeof code);
            return true;
        }
    }
}

int IFaceDataBinary::changeSubscription(std::uint16_t type, std::uint16_t reference,
                                        const std::string& path) {
    // Answered before the subscription changes.
    const bool on = type == kBinSubscribe;
    writeReply(on ? kBinSubscribeReply : kBinUnsubscribeReply, reference, nullptr, 0);
    // The change is waited for without the command lock (tree/subscriptions.h).
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    {
        std::shared_lock commandGuard(commandLock());
        // The shared pointers keep the endpoints alive after the lock is released, even if the
        // tree changes before the subscription call below.
        endpoints = DispatcherSubscriptionEndpoints(DispatcherFindNodes(std::string(), path));
    }
    return DispatcherSubscribeEndpoints(getSubscriber(), endpoints, on ? 1 : 0);
}

void IFaceDataBinary::listNodes(std::uint16_t reference, const std::string& path,
                                std::uint32_t flags) {
    std::string text;
    {
        // The text is built completely inside this scope, so the lock is free again before
        // writeReply, which may wait for the client. A path that matches nothing still gets a
        // reply, with an empty text.
        std::shared_lock commandGuard(commandLock());
        text = BinaryListNodes(DispatcherFindNodes(std::string(), path), flags);
    }
    writeReply(kBinListReply, reference, text.data(), static_cast<std::uint32_t>(text.size()));
}

void IFaceDataBinary::sendGetOrSet(std::uint16_t type, std::uint16_t reference,
                                   const std::string& path, const std::uint8_t* value,
                                   std::uint32_t byteCount) {
    // The reply, with the number of endpoints addressed, goes out before the commands, so that
    // no answer can overtake it. An owner whose input FIFO is full, or this client's limit at
    // it, makes the dispatch wait (and the client's further requests with it), so each
    // addressed endpoint gets its command unless the session ends first or the owner takes no
    // more (gone, or brought up again): each such copy is answered with reply 16 and 0x800F.
    // The dispatch holds no lock while it waits (command_messages.h): the command lock is let
    // go once the nodes and their endpoints are found.
    const bool isGet = type == kBinGet || type == kBinGetUntagged;
    NodeSet set;
    std::vector<std::shared_ptr<Endpoint>> resolved;
    {
        std::shared_lock commandGuard(commandLock());
        set = DispatcherFindNodes(std::string(), path);
        // Sets are narrowed to the nodes this peer may write before the endpoints are counted, so
        // nodes filtered out are missing from the count instead of being reported as refused. Gets
        // keep the whole set.
        if (!isGet) {
            set = ServerNodeFilterWritable(set, peer_);
        }
        resolved = DispatcherResolveEndpoints(set);
    }
    // Null entries stand for nodes without an endpoint and are left out: three nodes of which one
    // resolves to null are announced as 2.
    const auto endpoints = static_cast<std::uint32_t>(
        std::count_if(resolved.begin(), resolved.end(),
                      [](const auto& endpoint) { return endpoint != nullptr; }));
    std::uint8_t count[4];
    writeLE<std::uint32_t>(count, endpoints);
    writeReply(isGet ? kBinGetReply : kBinSetReply, reference, count, sizeof count);
    const std::uint16_t* requester = &getSubscriber()->id;
    // Handed to requestWait before the dispatch and read by writeRefusals after it, so it must
    // outlive the send calls that use `wait`.
    std::vector<RefusedCommand> refused;
    const DispatcherSendWait wait = requestWait(isGet, resolved, refused);
    switch (type) {
        case kBinGet:
        case kBinGetUntagged:
            // An untagged get sends reference 0 with its command, while its count reply above
            // still carries the request's own reference.
            DispatcherSendGet(requester, type == kBinGet ? reference : 0, set, &wait);
            break;
        case kBinSetInteger:
        case kBinSetInteger2:
            DispatcherSendSetInteger(requester, reference, set, readLE<std::int32_t>(value), &wait);
            break;
        case kBinSetDouble:
        case kBinSetDouble2:
            DispatcherSendSetDouble(requester, reference, set, readLE<double>(value), &wait);
            break;
        default:
            // Skips the 4-byte count in front of the data; valueIsComplete has already made sure
            // that byteCount bytes follow it.
            DispatcherSendSetBytes(requester, reference, set, value + 4, byteCount, &wait);
            break;
    }
    writeRefusals(reference, refused);
}

// The order of the checks matters: a vanished client's read-only requests are dropped first, then
// requests without a path are answered, as their bodies need not hold one. Only after both tests
// on the body may the code below read from arg.rest.
int handleBinaryCommand(const std::uint8_t* body, std::uint32_t bodyLength, std::uint16_t type,
                        std::uint16_t reference, IFaceDataBinary& object) {
    if (object.clientGone() && !isWriteRequest(type)) {
        return QX_SUCCESS;  // only makes an answer, which nobody can take any more
    }
    if (object.answerWithoutPath(type, reference)) {
        return QX_SUCCESS;
    }
    // The path, and the value after it, must be there in full before anything is resolved or
    // sent.
    PathArgument arg;
    std::uint32_t byteCount = 0;
    if (!readPath(body, bodyLength, arg) || !valueIsComplete(type, arg, byteCount)) {
        // No reply is written on this way out; the code goes back to the reader, which logs it.
        return QX_ERROR_LENGTH;
    }
    switch (type) {
        case kBinSubscribe:
        case kBinUnsubscribe:
            return object.changeSubscription(type, reference, arg.path);
        case kBinList:
            object.listNodes(reference, arg.path, readLE<std::uint32_t>(arg.rest));
            return QX_SUCCESS;
        default:
            object.sendGetOrSet(type, reference, arg.path, arg.rest, byteCount);
            return QX_SUCCESS;
    }
}

int InputBinaryMessage(const char* data, std::uint32_t length, IFaceDataBase& object) {
    // The cast is unchecked: this function may only be the input function while the session's
    // interface object is an IFaceDataBinary. Being a friend lets it pass `self` as the privately
    // inherited request handler.
    auto& self = static_cast<IFaceDataBinary&>(object);
    return self.reader_.feed(reinterpret_cast<const std::uint8_t*>(data), length, self);
}

int sendBinaryHello(IFaceDataBinary& object) {
    // Drops any half-read message, so that the next byte received is taken as the start of a
    // header.
    object.reader_.reset();
    // Header of 12 bytes, then major, minor and build at 12, 14 and 16. The reference at 8 stays
    // 0, as the hello answers no request.
    std::uint8_t hello[18] = {};
    writeLE<std::uint16_t>(hello, kBinHello);
    writeLE<std::uint32_t>(hello + 4, sizeof hello);
    writeLE<std::uint16_t>(hello + 12, serverVersionMajor(object.version_.release));
    writeLE<std::uint16_t>(hello + 14, serverVersionMinor(object.version_.release));
    writeLE<std::uint16_t>(hello + 16, object.version_.build);
    object.write(hello, sizeof hello, kWriteText);
    return 0;
}

}  // namespace trlab
