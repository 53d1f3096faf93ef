/*
 * Carries out the commands of the ASCII language for one client and writes the answers as text.
 * Received bytes enter through InputAsciiMessage, the interpreter parses them, and each recognised
 * command comes back as a call on the same object. Commands that touch the tree look up nodes
 * relative to workingPath_ under a shared command lock, release it, and only then send requests or
 * write text. That order matters, because sending and writing may both wait, and a device being
 * brought up needs the lock exclusively.
 */
#include "server/ascii/ascii_interface.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "server/node_listing.h"
#include "tree/command_messages.h"
#include "tree/dispatch_state.h"
#include "tree/path_resolution.h"
#include "tree/subscriptions.h"

namespace trlab {

const char* const kAsciiHelpPage =
    "All parameters from and to the device are organized in a tree structure. This simple "
    "interface allows you to interact with the device and use all its features based on an "
    "ascii-protocol.\n"
    "\n"
    "The interface holds a current working node to which all paths you give are relative "
    "unless you begin a path with a \"/\". You may use \"..\" to reference a node one level "
    "higher in hierarchy. In all paths wildcards \"*\" may be used.\n"
    "\n"
    "The following commands are recognized by the ascii-interface:\n"
    "\n"
    "[path] [value]\tSets the value of the node(s) at the specified path.\n"
    "[path] ?\tGets the value of the node(s) at the specified path.\n"
    "sel|cd [path]\tSets the working path according to the provided one.\n"
    "sel|cd ?\tPrints the current working path.\n"
    "ls [path]\tLists all children available in the given path.\n"
    "tr [path]\tPrints all children and children's children of the specified path as a tree.\n"
    "subs [path]\tSubscribes the nodes of the given path for event forwarding.\n"
    "unsubs [path]\tUnsubscribes the nodes of the given path from event forwarding.\n"
    "exit\t\tterminates the running session\n"
    "help\t\tShows this page\n";

namespace {

// Appends the lines of a listing of the nodes below `node` to out (the tree command: every
// level, indented two spaces a level); returns the number of children of `node`.
std::size_t listChildren(const std::shared_ptr<TreeNode>& node, bool recursive, std::string& out) {
    return ForEachNodeBelow(node, recursive,
                            [&](const std::shared_ptr<TreeNode>& child, int depth) {
                                // Leaves the child out of the text only; the return value comes
                                // from the walk, not from the lines written.
                                if (NodeIsUnlisted(*child)) {
                                    return;
                                }
                                if (recursive) {
                                    // The plain listing has no indentation; in a tree a child at
                                    // depth 2 is set in by four blanks.
                                    out.append(static_cast<std::size_t>(depth) * 2, ' ');
                                }
                                out += DispatcherGetNodeName(child);
                                out += '\n';
                            });
}

// Only `a` is converted, and only its letters A to Z, so `b` must be given in lower case.
bool equalsIgnoreCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    // Both texts must end together: against "bin", "BIN" matches, while "bi" and "binary" do not.
    return i == a.size() && b[i] == '\0';
}

}  // namespace

// The interpreter is given this object as its command sink, which is how parsed commands find
// their way back to the methods below.
IFaceDataAscii::IFaceDataAscii(SessionActionsInterface& session, AsciiServerTexts texts,
                               ClientPeer peer)
    : IFaceDataBase(session),
      texts_(std::move(texts)),
      peer_(std::move(peer)),
      interpreter_(static_cast<AsciiCommandSink&>(*this)) {}

// An empty text causes no write at all, so a listing without lines sends nothing but its error.
void IFaceDataAscii::writeText(const std::string& text) {
    if (text.empty()) {
        return;
    }
    write(reinterpret_cast<const std::uint8_t*>(text.data()),
          static_cast<std::uint32_t>(text.size()), kWriteText);
}

void IFaceDataAscii::writeError(const char* word) {
    writeText(std::string("ERROR: ") + word + "\n");
}

// Reports, one line each, the requests that were accepted for sending but not carried out. Must
// run after the send, which is when the list gets its entries.
void IFaceDataAscii::writeRefusals(const std::vector<RefusedCommand>& refused) {
    for (const RefusedCommand& copy : refused) {
        switch (copy.reason) {
            case CommandRefusal::OwnerGone:
                writeText("ERROR: Not carried out (instrument gone): " + copy.path + "\n");
                break;
            case CommandRefusal::NodeRebuilt:
                writeText("ERROR: Not carried out (instrument brought up again): " + copy.path +
                          "\n");
                break;
            case CommandRefusal::NoRoom:  // not for a sender that waits
            // Neither of these reasons gives the client a line.
            case CommandRefusal::RequesterGaveUp:
                break;
        }
    }
}

// Requests the values of the matching nodes; the values themselves are not written here. Only
// refusals and a path without any endpoint produce text in this method.
void IFaceDataAscii::get(const std::string& paths) {
    if (clientGone()) {
        return;
    }
    NodeSet set;
    std::vector<std::shared_ptr<Endpoint>> resolved;
    {
        // Nodes and endpoints are looked up under one lock, so both describe the same state of the
        // tree.
        std::shared_lock lock(commandLock());
        set = DispatcherFindNodes(workingPath_, paths);
        resolved = DispatcherResolveEndpoints(set);
    }
    // Also true when nothing matched, as none_of holds for an empty list. One usable endpoint
    // among several nodes is enough to suppress the error.
    const bool none = std::none_of(resolved.begin(), resolved.end(),
                                   [](const auto& endpoint) { return endpoint != nullptr; });
    // Sent without the command lock: the sender may wait for the instrument.
    std::vector<RefusedCommand> refused;
    const DispatcherSendWait wait = requestWait(true, resolved, refused);
    DispatcherSendGet(&getSubscriber()->id, 0, set, &wait);
    writeRefusals(refused);
    if (none) {
        writeError("No Node to read from");
    }
}

// Works like get(), but keeps only the nodes that the filter lets this peer write, and sends by
// the kind of the value. It does not ask clientGone(), so a client that has left does not stop a
// set here.
void IFaceDataAscii::set(const std::string& paths, const AsciiValue& value) {
    NodeSet set;
    std::vector<std::shared_ptr<Endpoint>> resolved;
    {
        std::shared_lock lock(commandLock());
        set = ServerNodeFilterWritable(DispatcherFindNodes(workingPath_, paths), peer_);
        resolved = DispatcherResolveEndpoints(set);
    }
    const bool none = std::none_of(resolved.begin(), resolved.end(),
                                   [](const auto& endpoint) { return endpoint != nullptr; });
    // Sent without the command lock: the sender may wait for the instrument.
    const std::uint16_t* requester = &getSubscriber()->id;
    std::vector<RefusedCommand> refused;
    const DispatcherSendWait wait = requestWait(false, resolved, refused);
    switch (value.kind) {
        case AsciiValue::Kind::Integer:
            DispatcherSendSetInteger(requester, 0, set, value.integer, &wait);
            break;
        case AsciiValue::Kind::Real:
            DispatcherSendSetDouble(requester, 0, set, value.real, &wait);
            break;
        case AsciiValue::Kind::Text:
            DispatcherSendSetBytes(requester, 0, set,
                                   reinterpret_cast<const std::uint8_t*>(value.text.data()),
                                   static_cast<std::uint32_t>(value.text.size()), &wait);
            break;
    }
    writeRefusals(refused);
    if (none) {
        // An integer without a target has its own wording; reals and texts share the other one.
        writeError(value.kind == AsciiValue::Kind::Integer ? "No Node to write to"
                                                           : "Invalid Path");
    }
}

// Texts are written holding no lock: one may wait for the client to take the answers before
// it (requests wait for room), and a device brought up meanwhile needs the command lock
// exclusively.
void IFaceDataAscii::changeWorkingNode(const std::string& paths) {
    bool found = false;
    {
        std::shared_lock lock(commandLock());
        const NodeSet set = DispatcherFindNodes(workingPath_, paths);
        if (!set.empty()) {
            found = true;
            // When a pattern matches several nodes the first becomes the working node. The full
            // path is kept rather than the node, so every later command looks it up afresh.
            workingPath_ = DispatcherGetNodePath(set[0]);
        }
    }
    // Without a match the working path stays as it was.
    if (!found) {
        writeError("Internal");
        return;
    }
    writeText(workingPath_ + "\n");
}

void IFaceDataAscii::printWorkingPath() {
    writeText(workingPath_ + "\n");
}

// Collects the whole listing under the lock and writes it afterwards, so a slow client cannot hold
// up a device that needs the lock.
void IFaceDataAscii::list(const std::string& paths, bool recursive) {
    if (clientGone()) {
        return;  // a listing of a large tree costs time and makes only text
    }
    std::string out;
    std::size_t visited = 0;
    {
        std::shared_lock lock(commandLock());
        const NodeSet set = DispatcherFindNodes(workingPath_, paths);
        for (const auto& node : set) {
            visited += listChildren(node, recursive, out);
        }
    }
    writeText(out);
    // Counts children over all matches, so a node that exists but has no children gets the same
    // error as a path that matches nothing.
    if (visited == 0) {
        writeError("Invalid Path");
    }
}

// Turns event forwarding on or off for the matching nodes. Endpoints are gathered under the lock
// and changed after it is released; any result other than success gives one error for the whole
// command, without naming a path.
void IFaceDataAscii::subscribe(const std::string& paths, bool on) {
    if (clientGone()) {
        return;  // nobody could take the data
    }
    // The change is waited for without the command lock (tree/subscriptions.h).
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    {
        std::shared_lock lock(commandLock());
        endpoints = DispatcherSubscriptionEndpoints(DispatcherFindNodes(workingPath_, paths));
    }
    const QXResult_enum result =
        DispatcherSubscribeEndpoints(getSubscriber(), endpoints, on ? 1 : 0);
    if (result != QX_SUCCESS) {
        writeError("Invalid Path");
    }
}

void IFaceDataAscii::switchProtocol(const std::string& name, bool unthrottled) {
    if (equalsIgnoreCase(name, "bin")) {
        setInterface(QX_INTERFACE_BINARY, unthrottled);
    } else if (equalsIgnoreCase(name, "ascii")) {
        setInterface(QX_INTERFACE_ASCII, unthrottled);
    } else {
        // An unknown name leaves the current protocol in force.
        writeError("Unknown protocol");
    }
}

void IFaceDataAscii::rescan() {
    DispatcherRescanDevices();
}

void IFaceDataAscii::help() {
    writeText("\n" + texts_.version + ", " + texts_.copyright + "\n\n" + kAsciiHelpPage);
}

void IFaceDataAscii::exit() {
    endAfterAnswers();
}

void IFaceDataAscii::syntaxError() {
    writeText("Syntax Error\n");
}

// Ends in a carriage return and line feed, unlike the answers above, which end in a line feed
// alone.
std::string AsciiGreeting(const AsciiServerTexts& texts) {
    return texts.version + ", " + texts.copyright + "\r\n";
}

// Sends the greeting before any command is read from this call's side, and reports 0 in every
// case.
int initIFaceAscii(IFaceDataAscii& object) {
    object.writeText(AsciiGreeting(object.texts_));
    return 0;
}

int exitIFaceAscii(IFaceDataBase&) {
    return 0;
}

// The cast is unchecked, so `object` must really be an IFaceDataAscii. The view does not copy:
// `data` has to stay valid until feed() returns, and it needs no terminating zero because the
// length is passed along.
int InputAsciiMessage(const char* data, std::uint32_t length, IFaceDataBase& object) {
    static_cast<IFaceDataAscii&>(object).interpreter_.feed(std::string_view(data, length));
    return 0;
}

}  // namespace trlab
