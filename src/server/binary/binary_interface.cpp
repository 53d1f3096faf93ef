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

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool hasVersionPattern(const std::string& text) {
    for (std::size_t i = 0; i + 5 <= text.size(); ++i) {
        if (isDigit(text[i]) && isDigit(text[i + 1]) && text[i + 2] == '.' &&
            isDigit(text[i + 3]) && isDigit(text[i + 4])) {
            return true;
        }
    }
    return false;
}

std::uint16_t twoDigits(const std::string& text, std::size_t at) {
    if (at + 2 > text.size() || !isDigit(text[at]) || !isDigit(text[at + 1])) {
        return 0;
    }
    return static_cast<std::uint16_t>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// The body of a request that names nodes: u16 N, N bytes of path, then the arguments.
struct PathArgument {
    std::string path;
    const std::uint8_t* rest = nullptr;
    std::uint32_t restLength = 0;
};

bool readPath(const std::uint8_t* body, std::uint32_t bodyLength, PathArgument& out) {
    if (bodyLength < 2) {
        return false;
    }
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

std::uint16_t serverVersionMajor(const std::string& release) {
    return hasVersionPattern(release) ? twoDigits(release, 0) : 0;
}

std::uint16_t serverVersionMinor(const std::string& release) {
    return hasVersionPattern(release) ? twoDigits(release, 3) : 0;
}

BinaryInterface::BinaryInterface(SessionServices& session, BinaryServerVersion version,
                                 ClientPeer peer)
    : ClientInterfaceBase(session), version_(std::move(version)), peer_(std::move(peer)) {}

std::vector<std::uint8_t> BinaryInterface::replyMessage(std::uint16_t type, std::uint16_t reference,
                                                        const void* payload,
                                                        std::uint32_t payloadLength) {
    std::vector<std::uint8_t> message(kBinaryHeaderSize + payloadLength, 0);
    writeLE<std::uint16_t>(message.data(), type);
    writeLE<std::uint32_t>(message.data() + 4, static_cast<std::uint32_t>(message.size()));
    writeLE<std::uint16_t>(message.data() + 8, reference);
    if (payloadLength > 0) {
        std::memcpy(message.data() + kBinaryHeaderSize, payload, payloadLength);
    }
    return message;
}

void BinaryInterface::writeReply(std::uint16_t type, std::uint16_t reference, const void* payload,
                                 std::uint32_t payloadLength) {
    const std::vector<std::uint8_t> message = replyMessage(type, reference, payload, payloadLength);
    write(message.data(), static_cast<std::uint32_t>(message.size()), kWriteReply);
}

void BinaryInterface::refused(std::uint16_t /*type*/, std::uint16_t reference) {
    std::uint8_t code[2];
    writeLE<std::uint16_t>(code, static_cast<std::uint16_t>(QX_ERROR_NO_MEMORY));
    writeReply(kBinUnknownReply, reference, code, sizeof code);
}

void BinaryInterface::writeRefusals(std::uint16_t reference,
                                    const std::vector<RefusedCommand>& refused) {
    std::uint8_t code[2];
    writeLE<std::uint16_t>(code, static_cast<std::uint16_t>(QX_ERROR_TIMEOUT));
    for (const RefusedCommand& copy : refused) {
        if (copy.reason == CommandRefusal::OwnerGone ||
            copy.reason == CommandRefusal::NodeRebuilt) {
            writeReply(kBinUnknownReply, reference, code, sizeof code);
        }
    }
}

bool BinaryInterface::dropUnfinishedRequest() {
    const std::uint16_t reference = reader_.unfinishedReference();
    reader_.reset();
    std::uint8_t code[2];
    writeLE<std::uint16_t>(code, static_cast<std::uint16_t>(QX_ERROR_TIMEOUT));
    writeReply(kBinUnknownReply, reference, code, sizeof code);
    return true;
}

int BinaryInterface::handleRequest(std::uint16_t type, std::uint16_t reference,
                                   const std::uint8_t* body, std::uint32_t bodyLength) {
    return handleBinaryCommand(body, bodyLength, type, reference, *this);
}

int handleBinaryCommand(const std::uint8_t* body, std::uint32_t bodyLength, std::uint16_t type,
                        std::uint16_t reference, BinaryInterface& object) {
    if (object.clientGone() && !isWriteRequest(type)) {
        return QX_SUCCESS;  // only makes an answer, which nobody can take any more
    }
    switch (type) {
        case kBinRescan:
            DispatcherRescanDevices();
            object.writeReply(kBinRescanReply, reference, nullptr, 0);
            return QX_SUCCESS;
        case 22:
        case 24:
        case 26:
            object.writeReply(static_cast<std::uint16_t>(type + 1), reference, nullptr, 0);
            return QX_SUCCESS;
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
            break;
        default: {
            std::uint8_t code[2];
            writeLE<std::uint16_t>(code, QX_ERROR_UNKNOWN_REQUEST);
            object.writeReply(kBinUnknownReply, reference, code, sizeof code);
            return QX_SUCCESS;
        }
    }

    PathArgument arg;
    if (!readPath(body, bodyLength, arg)) {
        return QX_ERROR_LENGTH;
    }
    // The value after the path must be there in full before anything is resolved or sent.
    std::uint32_t byteCount = 0;
    switch (type) {
        case kBinList:
        case kBinSetInteger:
        case kBinSetInteger2:
            if (arg.restLength < 4) {
                return QX_ERROR_LENGTH;
            }
            break;
        case kBinSetDouble:
        case kBinSetDouble2:
            if (arg.restLength < 8) {
                return QX_ERROR_LENGTH;
            }
            break;
        case kBinSetBytes:
        case kBinSetBytes2:
            if (arg.restLength < 4) {
                return QX_ERROR_LENGTH;
            }
            byteCount = readLE<std::uint32_t>(arg.rest);
            if (byteCount > arg.restLength - 4) {
                return QX_ERROR_LENGTH;
            }
            break;
        default:
            break;
    }

    // Replies are written holding no lock: one may wait for its client to take the answers
    // before it (SessionWriteQueue rule 6), and a device brought up meanwhile needs the
    // command lock exclusively.
    if (type == kBinSubscribe || type == kBinUnsubscribe) {
        // Answered before the subscription changes.
        const bool on = type == kBinSubscribe;
        object.writeReply(on ? kBinSubscribeReply : kBinUnsubscribeReply, reference, nullptr, 0);
        // The change is waited for without the command lock (tree/subscriptions.h).
        std::vector<std::shared_ptr<Endpoint>> endpoints;
        {
            std::shared_lock commandGuard(commandLock());
            endpoints =
                DispatcherSubscriptionEndpoints(DispatcherFindNodes(std::string(), arg.path));
        }
        return DispatcherSubscribeEndpoints(object.getSubscriber(), endpoints, on ? 1 : 0);
    }
    std::shared_lock commandGuard(commandLock());
    NodeSet set = DispatcherFindNodes(std::string(), arg.path);
    const std::uint16_t* requester = &object.getSubscriber()->id;

    if (type == kBinList) {
        const std::string text = BinaryListNodes(set, readLE<std::uint32_t>(arg.rest));
        commandGuard.unlock();
        object.writeReply(kBinListReply, reference, text.data(),
                          static_cast<std::uint32_t>(text.size()));
        return QX_SUCCESS;
    }

    // Gets and sets: the reply, with the number of endpoints addressed, goes out before the
    // commands, so that no answer can overtake it. An owner whose input FIFO is full, or this
    // client's limit at it, makes the dispatch wait (and the client's further requests with
    // it), so each addressed endpoint gets its command unless the session ends first or the
    // owner takes no more (gone, or brought up again): each such copy is answered with reply
    // 16 and 0x800F. The dispatch holds no lock while it waits (command_messages.h): the
    // command lock is let go here, once the nodes and their endpoints are found.
    if (type != kBinGet && type != kBinGetUntagged) {
        set = ServerNodeFilterWritable(set, object.peer_);
    }
    const std::vector<std::shared_ptr<Endpoint>> resolved = DispatcherResolveEndpoints(set);
    commandGuard.unlock();
    const auto endpoints = static_cast<std::uint32_t>(
        std::count_if(resolved.begin(), resolved.end(),
                      [](const auto& endpoint) { return endpoint != nullptr; }));
    std::uint8_t count[4];
    writeLE<std::uint32_t>(count, endpoints);
    const bool isGet = type == kBinGet || type == kBinGetUntagged;
    object.writeReply(isGet ? kBinGetReply : kBinSetReply, reference, count, sizeof count);
    std::vector<RefusedCommand> refused;
    const DispatcherSendWait wait = object.requestWait(isGet, resolved, refused);
    switch (type) {
        case kBinGet:
        case kBinGetUntagged:
            DispatcherSendGet(requester, type == kBinGet ? reference : 0, set, &wait);
            break;
        case kBinSetInteger:
        case kBinSetInteger2:
            DispatcherSendSetInteger(requester, reference, set, readLE<std::int32_t>(arg.rest),
                                     &wait);
            break;
        case kBinSetDouble:
        case kBinSetDouble2:
            DispatcherSendSetDouble(requester, reference, set, readLE<double>(arg.rest), &wait);
            break;
        default:
            DispatcherSendSetBytes(requester, reference, set, arg.rest + 4, byteCount, &wait);
            break;
    }
    object.writeRefusals(reference, refused);
    return QX_SUCCESS;
}

int InputBinaryMessage(const char* data, std::uint32_t length, ClientInterfaceBase& object) {
    auto& self = static_cast<BinaryInterface&>(object);
    return self.reader_.feed(reinterpret_cast<const std::uint8_t*>(data), length, self);
}

int sendBinaryHello(BinaryInterface& object) {
    object.reader_.reset();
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
