#include "platform/x11_connection.hpp"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace cq {

namespace {

// Address families of X authority entries (X.h would bring its macros along).
constexpr unsigned short FAMILY_INTERNET = 0;
constexpr unsigned short FAMILY_INTERNET6 = 6;

// How long a stopped worker is waited for; only a name lookup of a remote display can keep it
// longer, and it is then left to end alone.
constexpr std::chrono::milliseconds STOP_GRACE{1000};

}  // namespace

struct X11Worker::Shared {
    std::mutex mu;
    std::condition_variable cv;
    // The socket being opened or in use, while it is open; shut down to stop the worker.
    int fd = -1;
    bool stopping = false;
    bool done = false;

    // Takes a new socket as the one to watch; false (and the socket closed) when stopping.
    bool adopt(int s) {
        std::lock_guard lk(mu);
        if (stopping) {
            close(s);
            return false;
        }
        fd = s;
        return true;
    }
    // Closes the watched socket under the lock, so that a stop never shuts down a reused number.
    void release() {
        std::lock_guard lk(mu);
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    void finish() {
        std::lock_guard lk(mu);
        done = true;
        cv.notify_all();
    }
};

namespace {

using Shared = X11Worker::Shared;

// What DISPLAY names: [protocol/][host]:display[.screen].
struct DisplayName {
    std::string protocol;
    std::string host;
    int display = 0;
};

std::optional<DisplayName> parse_display(const char* text) {
    if (!text || !*text) {
        return std::nullopt;
    }
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    if (!xcb_parse_display(text, &host, &display, &screen)) {
        return std::nullopt;
    }
    DisplayName name;
    name.host = host;
    name.display = display;
    std::free(host);
    if (const char* slash = std::strrchr(text, '/')) {
        name.protocol.assign(text, slash);
    }
    if (name.host.size() >= 2 && name.host.front() == '[' && name.host.back() == ']') {
        name.host = name.host.substr(1, name.host.size() - 2);
    }
    return name;
}

// Connects the socket without blocking past a stop: a connection still in progress is waited
// for with poll, which a shutdown of the socket ends.
bool connect_socket(int s, const sockaddr* addr, socklen_t len) {
    if (connect(s, addr, len) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd p{s, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    return getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

bool open_socket(Shared& shared, int family, const sockaddr* addr, socklen_t len) {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0 || !shared.adopt(s)) {
        return false;
    }
    if (connect_socket(s, addr, len)) {
        return true;
    }
    shared.release();
    return false;
}

// A local display: the abstract socket first, then the file, as the X libraries do.
bool open_local(Shared& shared, int display) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    for (bool abstract : {true, false}) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::size_t offset = abstract ? 1 : 0;
        if (path.size() + offset >= sizeof addr.sun_path) {
            return false;
        }
        std::memcpy(addr.sun_path + offset, path.data(), path.size());
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                          (abstract ? 0 : 1));
        if (open_socket(shared, AF_UNIX, reinterpret_cast<sockaddr*>(&addr), len)) {
            return true;
        }
    }
    return false;
}

bool open_tcp(Shared& shared, const DisplayName& name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = name.protocol == "inet"    ? AF_INET
                      : name.protocol == "inet6" ? AF_INET6
                                                 : AF_UNSPEC;
    hints.ai_flags = AI_ADDRCONFIG;
    std::string port = std::to_string(X_TCP_PORT + name.display);
    addrinfo* found = nullptr;
    if (getaddrinfo(name.host.c_str(), port.c_str(), &hints, &found) != 0) {
        return false;
    }
    bool opened = false;
    for (addrinfo* a = found; a && !opened; a = a->ai_next) {
        opened = open_socket(shared, a->ai_family, a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(found);
    return opened;
}

bool open_display(Shared& shared, const DisplayName& name) {
    const bool local = name.protocol == "unix" || name.host.empty() || name.host == "unix";
    if (local) {
        return open_local(shared, name.display);
    }
    if (!name.protocol.empty() && name.protocol != "tcp" && name.protocol != "inet" &&
        name.protocol != "inet6") {
        return false;
    }
    return open_tcp(shared, name);
}

struct Authority {
    std::string name;
    std::string data;
};

// The X authority entry for this connection, looked up as the X libraries do: by the peer's
// address, or by our host name for a local connection.
std::optional<Authority> find_authority(int s, int display) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        return std::nullopt;
    }
    unsigned short family = FamilyLocal;
    std::string address;
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr_t v4 = 0;
            std::memcpy(&v4, a.s6_addr + 12, 4);
            if (v4 != htonl(INADDR_LOOPBACK)) {
                family = FAMILY_INTERNET;
                address.assign(reinterpret_cast<const char*>(a.s6_addr + 12), 4);
            }
        } else if (!IN6_IS_ADDR_LOOPBACK(&a)) {
            family = FAMILY_INTERNET6;
            address.assign(reinterpret_cast<const char*>(a.s6_addr), 16);
        }
    } else if (peer.ss_family == AF_INET) {
        const in_addr& a = reinterpret_cast<sockaddr_in*>(&peer)->sin_addr;
        if (a.s_addr != htonl(INADDR_LOOPBACK)) {
            family = FAMILY_INTERNET;
            address.assign(reinterpret_cast<const char*>(&a.s_addr), 4);
        }
    } else if (peer.ss_family != AF_UNIX) {
        return std::nullopt;
    }
    if (family == FamilyLocal) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) {
            return std::nullopt;
        }
        address = host;
    }
    const std::string number = std::to_string(display);
    char cookie[] = "MIT-MAGIC-COOKIE-1";
    char* names[] = {cookie};
    int lengths[] = {static_cast<int>(sizeof cookie - 1)};
    Xauth* entry = XauGetBestAuthByAddr(family, static_cast<unsigned short>(address.size()),
                                        address.data(), static_cast<unsigned short>(number.size()),
                                        number.data(), 1, names, lengths);
    if (!entry) {
        return std::nullopt;
    }
    Authority out{std::string(entry->name, entry->name_length),
                  std::string(entry->data, entry->data_length)};
    XauDisposeAuth(entry);
    return out;
}

void run_worker(const std::shared_ptr<Shared>& shared,
                const std::function<void(xcb_connection_t*)>& work) {
    auto name = parse_display(std::getenv("DISPLAY"));
    if (!name || !open_display(*shared, *name)) {
        return;
    }
    int s = -1;
    {
        std::lock_guard lk(shared->mu);
        s = shared->fd;
    }
    auto authority = find_authority(s, name->display);
    // xcb owns (and closes) a copy; ours stays open until the end so that a stop can reach it.
    int copy = fcntl(s, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
        xcb_auth_info_t info{};
        if (authority) {
            info.namelen = static_cast<int>(authority->name.size());
            info.name = authority->name.data();
            info.datalen = static_cast<int>(authority->data.size());
            info.data = authority->data.data();
        }
        xcb_connection_t* c = xcb_connect_to_fd(copy, authority ? &info : nullptr);
        if (!xcb_connection_has_error(c)) {
            work(c);
        }
        xcb_disconnect(c);
    }
    shared->release();
}

}  // namespace

X11Worker::X11Worker(std::function<void(xcb_connection_t*)> work)
    : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, work = std::move(work)] {
        run_worker(shared, work);
        shared->finish();
    });
}

X11Worker::~X11Worker() {
    {
        std::lock_guard lk(shared_->mu);
        shared_->stopping = true;
        if (shared_->fd >= 0) {
            shutdown(shared_->fd, SHUT_RDWR);
        }
    }
    if (wait_until(std::chrono::steady_clock::now() + STOP_GRACE)) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

bool X11Worker::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(shared_->mu);
    return shared_->cv.wait_until(lk, deadline, [&] { return shared_->done; });
}

bool run_x11_exchange(std::function<void(xcb_connection_t*)> work) {
    X11Worker worker(std::move(work));
    return worker.wait_until(std::chrono::steady_clock::now() + X11_EXCHANGE_LIMIT);
}

}  // namespace cq
