// The values of a device's endpoints as the binary protocol's gets answer them, all gets of
// one listing sent at once over one connection: what the tests compare to tell whether
// something changed a setting.
// Ownership: free functions; the caller owns the sockets they use.
// Lifetime: nothing outlives a call.
// Thread-safety: a socket must be used by one thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_session_fixture.h"
#include "e2e_process.h"

namespace trlab::e2e {

// A connection to the server on `port` switched to the binary protocol; -1 on failure.
inline int openBinaryClient(std::uint16_t port, Process& server) {
    const int s = connectWhenListening(port, server);
    std::string text;
    if (s < 0 || !readUntil(s, "\r\n", text)) {
        return -1;
    }
    sendText(s, "proto bin\n");
    std::string message;
    while (readMessage(s, message)) {
        if (le<std::uint16_t>(message, 0) == 1) {
            return s;
        }
    }
    ::close(s);
    return -1;
}

// The bytes of `raw` as hexadecimal text.
inline std::string hexOf(const std::string& raw) {
    std::string text;
    for (unsigned char c : raw) {
        text += hexBytes(c, 1);
    }
    return text;
}

// Every endpoint that the binary listing of `device` with `listFlags` names (the flags for
// all levels and full paths are added), except those `leaveOut` picks, with the value a get
// answers as "<value type>:<little-endian hex bytes>". Every endpoint asked must answer: one
// that sends no value (a stream, a write-only node) keeps the call waiting for it until the
// read times out, so leave those out.
inline std::map<std::string, std::string> deviceValues(
    int s, const std::string& device, std::uint32_t listFlags,
    const std::function<bool(const std::string&)>& leaveOut = {}) {
    std::map<std::string, std::string> values;
    sendText(s,
             binaryRequest(2, 1, pathArgument(device) + bytes<std::uint32_t>(listFlags | 1 | 2)));
    std::string message;
    while (readMessage(s, message) && le<std::uint16_t>(message, 0) != 3) {
    }
    std::vector<std::string> paths;
    std::istringstream lines(message.substr(12));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && !(leaveOut && leaveOut(line))) {
            paths.push_back(line);
        }
    }
    EXPECT_GT(paths.size(), 100u);
    // All gets at once; each reply counts the value messages that follow it.
    std::string requests;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        requests += binaryRequest(4, static_cast<std::uint16_t>(i + 2), pathArgument(paths[i]));
    }
    sendText(s, requests);
    std::size_t replies = 0;
    std::size_t expected = 0;
    std::size_t received = 0;
    while ((replies < paths.size() || received < expected) && readMessage(s, message)) {
        const std::uint16_t type = le<std::uint16_t>(message, 0);
        if (type == 6) {
            ++replies;
            expected += le<std::uint32_t>(message, 12);
        } else if (type == 15 && le<std::uint16_t>(message, 8) != 0) {
            ++received;
            const std::size_t pathLength = le<std::uint16_t>(message, 18);
            values[message.substr(20, pathLength)] =
                std::to_string(le<std::uint16_t>(message, 12)) + ":" +
                hexOf(message.substr(20 + pathLength));
        }
    }
    EXPECT_EQ(replies, paths.size());
    return values;
}

// The entries in which `before` and `after` differ, one line each: "path: before -> after".
inline std::string valueChanges(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
    std::string text;
    auto show = [](const std::map<std::string, std::string>& values, const std::string& path) {
        const auto found = values.find(path);
        return found == values.end() ? std::string("(none)") : found->second;
    };
    std::map<std::string, bool> paths;
    for (const auto& [path, value] : before) {
        paths[path] = true;
    }
    for (const auto& [path, value] : after) {
        paths[path] = true;
    }
    for (const auto& [path, unused] : paths) {
        if (show(before, path) != show(after, path)) {
            text += path + ": " + show(before, path) + " -> " + show(after, path) + "\n";
        }
    }
    return text;
}

}  // namespace trlab::e2e
