// The binary interface of a client session (interface types 2 and 3): framed requests with
// a 12-byte header, each answered with a reply that carries the request's reference; values
// come back as value messages written by the dispatcher.
//
// Every request's body is checked against what its type needs (path, then the value); a body
// that is too short is refused with 0x8010 and nothing else happens. A get or set waits for a
// busy instrument rather than lose a copy; a copy it cannot carry out is answered with reply
// 16 and 0x800F. Once the session's
// client has gone, only the requests with an effect (sets, rescan) are carried out.
//
// Ownership: the session owns the object (through ClientInterface); the object refers to its
//   session, which outlives it.
// Lifetime: from the session's switch to binary until it switches away or ends; the reader's
//   state persists across receives for that time.
// Thread-safety: used on the session's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/binary/binary_message_reader.h"
#include "server/server_tree/server_node_access.h"
#include "server/session/client_interface.h"

namespace trlab {

// Request and reply types of the protocol.
enum BinaryMessageType : std::uint16_t {
    kBinHello = 1,
    kBinList = 2,
    kBinListReply = 3,
    kBinGet = 4,
    kBinGetUntagged = 5,
    kBinGetReply = 6,
    kBinSetInteger = 7,
    kBinSetDouble = 8,
    kBinSetBytes = 9,
    kBinSetReply = 10,
    kBinSubscribe = 11,
    kBinSubscribeReply = 12,
    kBinUnsubscribe = 13,
    kBinUnsubscribeReply = 14,
    kBinValue = 15,
    kBinUnknownReply = 16,
    kBinRescan = 17,
    kBinRescanReply = 18,
    kBinSetInteger2 = 19,
    kBinSetDouble2 = 20,
    kBinSetBytes2 = 21,
    // Reserved requests: each is answered with an empty reply of the type after it.
    kBinReserved1 = 22,
    kBinReserved1Reply = 23,
    kBinReserved2 = 24,
    kBinReserved2Reply = 25,
    kBinReserved3 = 26,
    kBinReserved3Reply = 27,
};

// The release text and build number the hello announces.
struct BinaryServerVersion {
    std::string release;  // "16.04"
    std::uint16_t build = 0;
};

// Whether a request of `type` has an effect beyond its answer (a set or a rescan): the only
// requests still carried out once the session's client has gone.
bool isWriteRequest(std::uint16_t type);

// Major and minor version from a release text "NN.NN..."; 0 when it holds no such pattern.
std::uint16_t serverVersionMajor(const std::string& release);
std::uint16_t serverVersionMinor(const std::string& release);

class IFaceDataBinary : public IFaceDataBase, private BinaryRequestHandler {
  public:
    IFaceDataBinary(SessionActionsInterface& session, BinaryServerVersion version, ClientPeer peer);

    // A message whose bytes stopped arriving is dropped whole and answered with reply 16 and
    // 0x800F (its reference, 0 when its header was not complete). The rest of its bytes, if
    // they still come, would be read as headers: the session ends after that answer.
    bool holdsUnfinishedRequest() override { return reader_.holdsUnfinished(); }
    bool dropUnfinishedRequest() override;

  private:
    friend int InputBinaryMessage(const char* data, std::uint32_t length, IFaceDataBase& object);
    friend int sendBinaryHello(IFaceDataBinary& object);
    friend int handleBinaryCommand(const std::uint8_t* body, std::uint32_t bodyLength,
                                   std::uint16_t type, std::uint16_t reference,
                                   IFaceDataBinary& object);

    int handleRequest(std::uint16_t type, std::uint16_t reference, const std::uint8_t* body,
                      std::uint32_t bodyLength) override;

    // The parts of handleBinaryCommand. Each writes its replies holding no lock: a reply may
    // wait for the client to take the answers before it, and a device brought up meanwhile
    // needs the command lock exclusively.
    //
    // Answers a request that names no nodes (a rescan, a reserved or an unknown type); false
    // for one that does.
    bool answerWithoutPath(std::uint16_t type, std::uint16_t reference);
    // Answers, then changes the subscription of the nodes of the path.
    int changeSubscription(std::uint16_t type, std::uint16_t reference, const std::string& path);
    // Answers with the listing of the nodes of the path.
    void listNodes(std::uint16_t reference, const std::string& path, std::uint32_t flags);
    // Answers with the number of endpoints addressed, then sends the get or set to each,
    // waiting for a busy owner. `value`: what follows the path (for a byte set, its count and
    // then `byteCount` bytes).
    void sendGetOrSet(std::uint16_t type, std::uint16_t reference, const std::string& path,
                      const std::uint8_t* value, std::uint32_t byteCount);
    // Before each request: waits while the session may not carry out another yet.
    bool ended() override {
        awaitRequestRoom();
        return stopping();
    }
    int logSession() override { return getSubscriber()->id; }
    // A request refused for want of memory is answered at once with reply 16 and 0x8002.
    void refused(std::uint16_t type, std::uint16_t reference) override;
    // Reply 16 with 0x800F and the request's reference for each copy of a get or set that was
    // not carried out (the instrument went away or was brought up again before it took it);
    // copies the session gave up on tell nobody.
    void writeRefusals(std::uint16_t reference, const std::vector<RefusedCommand>& refused);
    // A reply of `type` with the reference and an optional payload, header included.
    static std::vector<std::uint8_t> replyMessage(std::uint16_t type, std::uint16_t reference,
                                                  const void* payload, std::uint32_t payloadLength);
    // Writes a reply of `type` with the reference and an optional payload (priority 1).
    void writeReply(std::uint16_t type, std::uint16_t reference, const void* payload,
                    std::uint32_t payloadLength);

    BinaryServerVersion version_;
    ClientPeer peer_;
    BinaryMessageReader reader_;
};

// The session's input function while a binary interface is selected: consumes the whole
// block; returns the result of the last message completed in it (0 when none).
int InputBinaryMessage(const char* data, std::uint32_t length, IFaceDataBase& object);
// Carries out one request and writes its reply; returns its result code.
int handleBinaryCommand(const std::uint8_t* body, std::uint32_t bodyLength, std::uint16_t type,
                        std::uint16_t reference, IFaceDataBinary& object);
// Resets the reader and writes the 18-byte hello; returns 0.
int sendBinaryHello(IFaceDataBinary& object);

}  // namespace trlab
