#include "hub_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hubtest {

namespace {

using Clock = std::chrono::steady_clock;

// Reads into buf until pred(buf) or the deadline; false on time-out, end or error.
template <class Pred>
bool read_until(int fd, std::string* buf, Clock::time_point deadline, Pred pred, size_t chunk = 65536) {
    char tmp[65536];
    while (!pred(*buf)) {
        // Worked out afresh on each pass, so a peer that trickles bytes cannot stretch the total
        // wait. Less than a millisecond left truncates to 0 and counts as a time-out.
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = recv(fd, tmp, std::min(chunk, sizeof tmp), 0);
        if (n <= 0) return false;
        buf->append(tmp, static_cast<size_t>(n));
    }
    return true;
}

// Head lines up to the blank line into headers; returns the offset after it, or npos.
size_t parse_head(const std::string& buf, std::string* first, std::map<std::string, std::string>* headers) {
    const size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return end;
    size_t pos = 0;
    bool isFirst = true;
    while (pos < end) {
        size_t nl = buf.find("\r\n", pos);
        if (nl > end) nl = end;
        const std::string line = buf.substr(pos, nl - pos);
        if (isFirst) {
            *first = line;
            isFirst = false;
        } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
            // Lookups must use lower-case names; a repeated header keeps its last value.
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t v = line.find_first_not_of(' ', colon + 1);
            (*headers)[name] = v == std::string::npos ? "" : line.substr(v);
        }
        // For the last line nl equals end, so this moves pos past end and stops the loop.
        pos = nl + 2;
    }
    return end + 4;
}

}  // namespace

int connect_local(int port, int client) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | (2u << 16) | (static_cast<unsigned>(client / 250) << 8) |
                                     static_cast<unsigned>(1 + client % 250));
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // kill the test process. On false, part of the bytes may already have gone.
        const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

Response read_response(int fd, Ms timeout) {
    Response r;
    std::string buf, first;
    // Head and body share this one deadline.
    const auto deadline = Clock::now() + timeout;
    if (!read_until(fd, &buf, deadline, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }))
        return r;
    const size_t body = parse_head(buf, &first, &r.headers);
    // In "HTTP/1.1 200" the code sits at offsets 9 to 11, so a usable status line has at least 12
    // characters.
    if (first.size() < 12) return r;
    const size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (!read_until(fd, &buf, deadline, [&](const std::string& b) { return b.size() >= body + len; })) return r;
    // Set only once the whole body is in: a reply cut short keeps status 0, though its headers are
    // filled.
    r.status = std::stoi(first.substr(9, 3));
    r.body = buf.substr(body, len);
    return r;
}

Response get(int port, const std::string& target, const std::string& extra, Ms timeout) {
    const int fd = connect_local(port);
    if (fd < 0) return {};
    send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n");
    Response r = read_response(fd, timeout);
    close(fd);
    return r;
}

Stream::~Stream() {
    if (fd_ >= 0) close(fd_);
}

bool Stream::open(int port, const std::string& target, int rcvbuf) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Must come before connect, because TCP settles its window scaling in the handshake.
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (!send_all(fd_, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return false;
    if (!read_until(fd_, &buf_, Clock::now() + Ms(5000),
                    [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }))
        return false;
    std::string first;
    const size_t at = parse_head(buf_, &first, &head_.headers);
    head_.status = first.size() >= 12 ? std::stoi(first.substr(9, 3)) : 0;
    // Bytes received after the head already belong to the first part, so only the head is dropped.
    buf_.erase(0, at);
    return head_.status == 200;
}

bool Stream::take(Part* out) {
    const size_t start = buf_.find("--");
    if (start == std::string::npos) return false;
    std::string first;
    Part p;
    const std::string rest = buf_.substr(start);
    const size_t at = parse_head(rest, &first, &p.headers);
    if (at == std::string::npos) return false;
    const size_t len = std::stoul(p.headers["content-length"]);
    // The 2 is the line break after the body. With "--b", "Content-Length: 5" and "hello", at is
    // 26, so 33 bytes are needed. Until then buf_ stays untouched and a later call can retry.
    if (rest.size() < at + len + 2) return false;
    p.body = rest.substr(at, len);
    buf_.erase(0, start + at + len + 2);
    *out = std::move(p);
    return true;
}

bool Stream::read_some(size_t n, Ms timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    std::string tmp(n, '\0');
    const ssize_t got = recv(fd_, tmp.data(), n, 0);
    if (got <= 0) return false;
    buf_.append(tmp.data(), static_cast<size_t>(got));
    return true;
}

bool Stream::next(Part* out, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    // Buffered parts are handed out before the socket is touched, even with a zero timeout.
    while (!take(out)) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        if (left.count() <= 0 || !read_some(65536, left)) return false;
    }
    return true;
}

// The key includes the colon, since atol starts right after it: "VmRSS:   14336 kB" gives 14336.
long proc_status_kib(int pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return -1;
}

double proc_cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t p = s.rfind(')');  // the command may hold blanks; fields count from after it
    if (p == std::string::npos) return 0;
    std::istringstream f(s.substr(p + 2));
    std::string field;
    // Reads fields 3 to 13, leaving 14 and 15, user and system time in clock ticks. At 100 ticks a
    // second, 250 ticks make 2.5 seconds.
    for (int i = 3; i <= 13; ++i) f >> field;
    long user = 0, sys = 0;
    f >> user >> sys;
    return static_cast<double>(user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace hubtest
