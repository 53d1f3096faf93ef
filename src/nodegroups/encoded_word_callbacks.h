// The endpoint callbacks of a setting whose register holds its value as one encoded word of 32
// or 64 bits, made from the word's codec: `Decode` turns the word into the value clients see
// (a double or an integer, which the replies carry as such), `Encode` turns a client's value (the
// double or the integer a write carries, as its parameter takes) into the word.
//
//   get:    Decode(shadow), to the requester.
//   update: a delivery shorter than the word is refused (0x8010, nothing changes); a word equal
//           to the shadow publishes nothing; another is stored and Decode(word) echoed to every
//           subscriber.
//   write:  Encode(value) stored and marked (so every write sends the register again, a value
//           the device lost included), Decode(word) echoed to every subscriber.
//
// `Then`, when given, is called with the value after its echo (as a double, and as an integer
// for an integer value, 0 otherwise): how a setting hands its changes to the server modules.
// It is called whether or not the echo found room, since the modules follow what the register
// holds; a full reply FIFO then makes the callback return 0x4002.
// A shadow shorter than the word reads as 0 and ignores stores.
//
// Ownership: the callbacks keep nothing; each value lives in its endpoint node's shadow.
// Lifetime: n/a (function templates).
// Thread-safety: every callback runs on the device's loop thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "device/state/ep_value_replies.h"
#include "foundations/qx_result.h"
#include "tree/value_record.h"

namespace trlab {

namespace encoded_word {

template <class F>
struct Codec;
template <class Result, class Argument>
struct Codec<Result (*)(Argument)> {
    using Out = Result;
    using In = Argument;
};

// The word Decode reads, and the value it gives.
template <auto Decode>
using Word = typename Codec<decltype(Decode)>::In;
template <auto Decode>
using Value = typename Codec<decltype(Decode)>::Out;

template <class W>
W shadow(const DeviceStateEPNode& node) {
    return node.bytes.size() >= sizeof(W) ? readLE<W>(node.bytes.data()) : W{0};
}

template <class W>
void store(DeviceStateEPNode& node, W word) {
    if (node.bytes.size() >= sizeof(W)) {
        writeLE<W>(node.bytes.data(), word);
    }
}

template <class V>
QXResult_enum reply(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                    std::uint16_t tagB, V value, bool toRequester) {
    if constexpr (std::is_floating_point_v<V>) {
        return toRequester ? answerDouble(device, node, tagA, tagB, value)
                           : echoDouble(device, node, tagA, tagB, value);
    } else {
        return toRequester ? answerInteger(device, node, tagA, tagB, value)
                           : echoInteger(device, node, tagA, tagB, value);
    }
}

// Echoes the decoded word and hands it on, also when the echo finds no room.
template <auto Decode, auto Then>
QXResult_enum publish(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                      std::uint16_t tagA, std::uint16_t tagB, Word<Decode> word) {
    const auto value = Decode(word);
    const QXResult_enum result = reply(device, node, tagA, tagB, value, false);
    if constexpr (!std::is_null_pointer_v<decltype(Then)>) {
        if constexpr (std::is_integral_v<decltype(value)>) {
            Then(device, node, static_cast<double>(value), static_cast<std::int64_t>(value));
        } else {
            Then(device, node, value, std::int64_t{0});
        }
    }
    return result;
}

}  // namespace encoded_word

template <auto Decode>
QXResult_enum readEncodedWord(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              std::uint16_t tagA, std::uint16_t tagB) {
    using W = encoded_word::Word<Decode>;
    return encoded_word::reply(device, node, tagA, tagB, Decode(encoded_word::shadow<W>(*node)),
                               true);
}

template <auto Decode, auto Then = nullptr>
QXResult_enum updateEncodedWord(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                const std::uint8_t* data, std::uint32_t length) {
    using W = encoded_word::Word<Decode>;
    if (data == nullptr || length < sizeof(W)) {
        return QX_ERROR_LENGTH;
    }
    const auto word = readLE<W>(data);
    if (word == encoded_word::shadow<W>(*node)) {
        return QX_SUCCESS;
    }
    encoded_word::store(*node, word);
    return encoded_word::publish<Decode, Then>(device, node, 0, kNoRequester, word);
}

template <auto Decode, auto Encode, auto Then = nullptr>
QXResult_enum writeEncodedWord(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB, double value,
                               std::int64_t integer) {
    using W = encoded_word::Word<Decode>;
    using Argument = typename encoded_word::Codec<decltype(Encode)>::In;
    W word;
    if constexpr (std::is_floating_point_v<Argument>) {
        word = static_cast<W>(Encode(value));
    } else {
        word = static_cast<W>(Encode(integer));
    }
    encoded_word::store(*node, word);
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    return encoded_word::publish<Decode, Then>(device, node, tagA, tagB, word);
}

}  // namespace trlab
