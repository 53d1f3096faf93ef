// The ASCII interface of a client session (interface type 1): greets the client, turns the
// received bytes into commands on the node tree and answers in plain text. Values that come
// back (answers to gets, echoes of sets, subscribed data) are written by the dispatcher.
// Once the session's client has gone, gets, listings and subscriptions are skipped; every
// command with an effect is still carried out, in order. A get or set waits for a busy
// instrument rather than lose a copy; a copy it cannot carry out is told with an error line.
//
// Ownership: the session owns the object (through ClientInterface); the object refers to its
//   session, which outlives it.
// Lifetime: from the session's switch to ASCII until it switches away or ends; a switch back
//   makes a new object (empty working path, greeting again).
// Thread-safety: used on the session's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/ascii/ascii_command_sink.h"
#include "server/ascii/ascii_interpreter.h"
#include "server/server_tree/server_node_access.h"
#include "server/session/client_interface.h"

namespace trlab {

// The server's texts the greeting and the help page show.
struct AsciiServerTexts {
    std::string version;    // the version line (ServerVersionLine)
    std::string copyright;  // kServerCopyright
};

class IFaceDataAscii : public IFaceDataBase, private AsciiCommandSink {
  public:
    IFaceDataAscii(SessionActionsInterface& session, AsciiServerTexts texts, ClientPeer peer);

    // "" for the root of the whole tree, else "/" and the working node's path.
    const std::string& workingPath() const { return workingPath_; }

  private:
    friend int initIFaceAscii(IFaceDataAscii& object);
    friend int InputAsciiMessage(const char* data, std::uint32_t length, IFaceDataBase& object);

    void writeText(const std::string& text);
    void writeError(const char* word);
    // One error line for each copy of a get or set that was not carried out (the instrument
    // went away or was brought up again before it took it): "ERROR: Not carried out
    // (<why>): <endpoint path>". Copies the session gave up on tell nobody.
    void writeRefusals(const std::vector<RefusedCommand>& refused);

    // AsciiCommandSink.
    void get(const std::string& paths) override;
    void set(const std::string& paths, const AsciiValue& value) override;
    void changeWorkingNode(const std::string& paths) override;
    void printWorkingPath() override;
    void list(const std::string& paths, bool recursive) override;
    void subscribe(const std::string& paths, bool on) override;
    void switchProtocol(const std::string& name, bool unthrottled) override;
    void rescan() override;
    void help() override;
    void exit() override;
    void syntaxError() override;
    // Before each request: waits while the session may not carry out another yet.
    bool ended() override {
        awaitRequestRoom();
        return stopping();
    }

    AsciiServerTexts texts_;
    ClientPeer peer_;
    std::string workingPath_;
    AsciiInterpreter interpreter_;
};

// The help page, written after the version and copyright lines.
extern const char* const kAsciiHelpPage;

// The greeting line: the version line and the copyright, ended by CR LF.
std::string AsciiGreeting(const AsciiServerTexts& texts);
// Writes the greeting; returns 0.
int initIFaceAscii(IFaceDataAscii& object);
// The interface's exit step; returns 0.
int exitIFaceAscii(IFaceDataBase& object);
// The session's input function while the ASCII interface is selected; returns 0.
int InputAsciiMessage(const char* data, std::uint32_t length, IFaceDataBase& object);

}  // namespace trlab
