/*
 * Runs the control language on one background thread that polls the listening socket, an eventfd
 * and the clients' sockets. Received bytes gather in a buffer per client; complete lines go
 * through SimControlExecute, and each answer is sent before that client's next line is taken.
 * start() prepares the descriptors before the thread exists, and stop() joins the thread before it
 * closes them. The client list is local to run(), so it needs no lock.
 */
#include "sim/sim_control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/usb_device_folder.h"
#include "sim/sim_control_protocol.h"

namespace trlab {

namespace {

struct Client {
    int fd;
    std::string input;
};

bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SimControlServer::SimControlServer(SimRack& rack) : rack_(rack) {}

SimControlServer::~SimControlServer() {
    stop();
}

bool SimControlServer::start(const std::filesystem::path& path) {
    if (thread_.joinable()) {
        return true;
    }
    // With the umask narrowed, the socket file has no group or other permissions even before the
    // chmod below.
    const mode_t old = ::umask(0077);
    const int fd = UsbListenDeviceSocket(path.parent_path().empty() ? "." : path.parent_path(),
                                         path.filename().string());
    ::umask(old);
    if (fd < 0) {
        return false;
    }
    ::chmod(path.c_str(), 0600);
    path_ = path;
    listenFd_ = fd;
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void SimControlServer::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // The flag is set before the wake-up because run() tests it right after poll returns. That
    // poll has no time-out, so the eventfd write is what lets the join finish on an idle server.
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    ::unlink(path_.c_str());
    listenFd_ = wakeFd_ = -1;
}

void SimControlServer::run() {
    std::vector<Client> clients;
    while (!stop_) {
        // Entries 0 and 1 are fixed, so client i has its result in fds[i + 2].
        std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        for (const Client& c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            break;
        }
        if (stop_) {
            break;
        }
        std::vector<Client> keep;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            bool open = true;
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    open = false;
                } else if (n > 0) {
                    c.input.append(buf, static_cast<size_t>(n));
                    size_t nl;
                    // One recv may bring several lines or part of one: "list\nplug a" runs "list"
                    // and leaves "plug a" for a later read.
                    while (open && (nl = c.input.find('\n')) != std::string::npos) {
                        std::string line = c.input.substr(0, nl);
                        c.input.erase(0, nl + 1);
                        if (!line.empty() && line.back() == '\r') {
                            line.pop_back();
                        }
                        open = sendAll(c.fd, SimControlExecute(rack_, line));
                    }
                    // Only an unfinished line is left here: 4096 bytes are kept, 4097 end the
                    // connection.
                    if (open && c.input.size() > kMaxLine) {
                        sendAll(c.fd, "ERR line too long\n");
                        open = false;
                    }
                }
            }
            if (open) {
                keep.push_back(std::move(c));
            } else {
                ::close(c.fd);
            }
        }
        clients = std::move(keep);
        // New clients join after the loop above, since they have no entry in this round's fds.
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, {}});
            }
        }
    }
    for (const Client& c : clients) {
        ::close(c.fd);
    }
}

}  // namespace trlab
