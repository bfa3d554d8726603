// A small blocking HTTP client over raw sockets for the front's tests: it sends exactly the bytes a
// test gives (so a test can break every rule) and reads replies and stream parts.
#pragma once

#include <chrono>
#include <map>
#include <sys/types.h>
#include <string>
#include <vector>

namespace hubtest {

using Ms = std::chrono::milliseconds;

struct Response {
    int status = 0;                              // 0: no reply (closed, reset or timed out)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A connected socket to 127.0.0.1:port; -1 on failure. With client >= 0, from an address of its own
// in 127.2.0.0/16 (a load of many clients, which the hub's per-address limit would otherwise cap).
int connect_local(int port, int client = -1);
bool send_all(int fd, const std::string& bytes);
// Reads one reply (head and Content-Length body) from fd within timeout.
Response read_response(int fd, Ms timeout = Ms(5000));
// One request on a fresh connection: "GET target HTTP/1.1", Host: localhost, the extra lines.
Response get(int port, const std::string& target, const std::string& extra = {}, Ms timeout = Ms(5000));

struct Part {
    std::map<std::string, std::string> headers;
    std::string body;
};

// An MJPEG stream on its own connection, read part by part.
class Stream {
public:
    ~Stream();
    // Sends the request and reads the head; false when the answer is not 200.
    bool open(int port, const std::string& target, int rcvbuf = 0);
    // The next part within timeout; false on time-out or end.
    bool next(Part* out, Ms timeout = Ms(5000));
    // Reads at most n bytes into the parser (for a viewer that reads slowly).
    bool read_some(size_t n, Ms timeout);
    bool take(Part* out);  // a part already complete in the buffer
    int fd() const { return fd_; }
    const Response& head() const { return head_; }

private:
    int fd_ = -1;
    Response head_;
    std::string buf_;
};

// From /proc: a process's resident size (VmRSS) and peak (VmHWM) in KiB, -1 when it is gone, and
// the CPU seconds it has used (user and system).
long proc_status_kib(int pid, const char* key);
double proc_cpu_seconds(int pid);

}  // namespace hubtest
