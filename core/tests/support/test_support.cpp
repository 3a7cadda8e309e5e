/*
 * Implements the shared test helpers: one-off HTTP sends on a private event loop, port probes, a
 * self-removing temporary folder, whole-file reads and writes, and builders of awkward inputs such
 * as deep JSON, odd files and hash-colliding keys. No function keeps state between calls.
 * make_odd_file and ends_without_waiting pair up, so a test can put a FIFO where a file is
 * expected and still finish if the code under test blocks on it.
 */
#include "support/test_support.hpp"

#include "runtime/http_transfers.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cq::test {

// io.run() returns only once the spawned send has no work left, so fut.get() never blocks; it
// rethrows anything the coroutine threw.
http::Result perform_http(http::Request req) {
    boost::asio::io_context io;
    http::Transfers transfers(io);
    auto fut = boost::asio::co_spawn(io, transfers.send(std::move(req)), boost::asio::use_future);
    io.run();
    return fut.get();
}

// SO_REUSEADDR lets a port left in TIME_WAIT count as free, so only a live binding makes bind
// fail. The socket closes at once, so the answer can change before the caller uses the port.
bool port_free(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
// Without listen, connections to that port are refused.
std::uint16_t refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("no port to refuse");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cqtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

// Owner permissions are added first so a folder a test made read-only can still be emptied. Both
// calls take an error_code, so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + p.string());
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + p.string());
    }
}

// For example, 2 levels around "7" give [[7]], or {"a":{"a":7}} with objects. An empty inner with
// objects becomes null so the text stays valid JSON; the extra 4 reserved bytes cover it.
std::string nested_json(std::size_t levels, std::string_view inner, bool objects) {
    std::string_view open = objects ? "{\"a\":" : "[";
    std::string_view close = objects ? "}" : "]";
    std::string text;
    text.reserve(levels * (open.size() + close.size()) + inner.size() + 4);
    for (std::size_t i = 0; i < levels; ++i) {
        text += open;
    }
    text += (objects && inner.empty()) ? std::string_view("null") : inner;
    for (std::size_t i = 0; i < levels; ++i) {
        text += close;
    }
    return text;
}

std::string odd_file_name(OddFile kind) {
    switch (kind) {
        case OddFile::Fifo:
            return "fifo";
        case OddFile::DevZeroLink:
            return "link to /dev/zero";
        case OddFile::TwoMiB:
            return "2 MiB file";
    }
    return "?";
}

// remove_all comes first because mkfifo and create_symlink fail on an existing path. 2 << 20 is
// 2,097,152 bytes.
void make_odd_file(const std::filesystem::path& p, OddFile kind) {
    std::filesystem::remove_all(p);
    switch (kind) {
        case OddFile::Fifo:
            if (::mkfifo(p.c_str(), 0600) != 0) {
                throw std::runtime_error("mkfifo " + p.string());
            }
            break;
        case OddFile::DevZeroLink:
            std::filesystem::create_symlink("/dev/zero", p);
            break;
        case OddFile::TwoMiB:
            write_file(p, std::string(std::size_t{2} << 20, 'a'));
            break;
    }
}

// When work ends in time, get() rethrows its exception. Otherwise done.wait() still lets it
// finish, so the function never returns while work is running.
bool ends_without_waiting(const std::function<void()>& work, const std::filesystem::path& fifo,
                          std::chrono::milliseconds limit) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    // Both ends at once: a reader or a writer waiting in open goes on, then sees the end.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fd >= 0) {
        ::close(fd);
    }
    done.wait();
    return false;
}

// Tries k0, k1, ... in hex and keeps each key whose hash masked by slots - 1 is below window. For
// example, 1024 slots with a window of 4 keep about one key in 256. The mask acts as a modulo only
// for a power of two.
std::vector<std::string> colliding_keys(std::size_t count, std::size_t slots, std::size_t window) {
    std::vector<std::string> keys;
    const std::hash<std::string_view> hash;
    for (std::uint64_t i = 0; keys.size() < count; ++i) {
        std::string key = fmt::format("k{:x}", i);
        if ((hash(key) & (slots - 1)) < window) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

}  // namespace cq::test
