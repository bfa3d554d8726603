// The hub's HTTP server: a few libevent loop threads hold every connection, so thousands of viewers
// cost a few kilobytes each, not a thread each. A connection lives on one loop, which reads its
// request head within hard limits and a deadline and checks the Host; the request then goes to the
// front's handler on the first loop, where the front's state lives, and the answers go back to the
// connection's loop. Work that takes time (cutting, encoding) goes to a small worker pool and comes
// back with post(). Sending parts to many viewers is what costs (the kernel's copy), so it is spread
// over the loops.
//
// Bodies are charged to the hub's memory budget (budget.h) by whoever makes them; the server only
// holds references.
//
// A stream connection holds at most one part being sent and one waiting: a newer part replaces the
// waiting one, and none is handed to the kernel while it still holds most of the last, so a slow
// viewer always gets recent frames, never a queue of old ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_pool.h"
#include "http_request.h"

struct event_base;
struct event;
struct evconnlistener;
struct bufferevent;

// Bytes shared between connections (a frame's part, a page file): sent without being copied.
using HttpBytes = std::shared_ptr<const std::string>;

// A body as the server sends it: bytes and whatever keeps them alive.
struct HttpBody {
    std::shared_ptr<const void> owner;
    const char* data = nullptr;
    size_t size = 0;

    HttpBody() = default;
    HttpBody(const HttpBytes& s) : owner(s), data(s ? s->data() : nullptr), size(s ? s->size() : 0) {}
    HttpBody(const std::shared_ptr<const std::vector<uint8_t>>& v)
        : owner(v), data(v ? reinterpret_cast<const char*>(v->data()) : nullptr), size(v ? v->size() : 0) {}
};

struct HttpServerOptions {
    int listen_fd = -1;              // a listening socket (taken over: closed with the server)
    std::vector<std::string> host_names;  // accepted in Host besides localhost names and the address
    HttpLimits limits;
    int head_timeout_ms = 5000;      // the whole head must arrive this soon after the connection (or
                                     // the last reply) began waiting for it
    int send_timeout_ms = 20000;     // a reply that makes no progress this long ends its connection
    size_t max_connections = 0;      // 0: what RLIMIT_NOFILE allows, less a reserve
    // Connections from one address are counted against hub_addresses() (budget.h); those from this
    // address (a reverse proxy's) against the last address of their X-Forwarded-For instead.
    std::string trust_proxy;
    int workers = 0;                 // 0: two, or three on a machine of eight cores or more
    int loops = 0;                   // I/O loops; 0: four, fewer on a smaller machine
    // Where refusals are said (the hub's event log); null: nowhere.
    std::function<void(const std::string&)> log;
};

class HttpServer;

// One connection as the handler sees it; valid only during the call that gets it. Keep id() to
// answer later from post().
class HttpConn {
public:
    uint64_t id() const { return id_; }
    const std::string& peer() const { return peer_; }
    bool head_only() const { return headOnly_; }
    // The connections left are kept for the page, /status and /devices.json: answer views with 503.
    bool crowded() const { return crowded_; }

private:
    friend class HttpServer;
    uint64_t id_ = 0;
    std::string peer_;
    bool headOnly_ = false;
    bool crowded_ = false;
};

struct HttpReply {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    HttpBody body;
};

// A reply with a plain-text body saying why.
HttpReply http_text_reply(int status, const std::string& text);

class HttpServer {
public:
    using Handler = std::function<void(const HttpConn&, const HttpRequest&)>;
    using Closed = std::function<void(uint64_t id)>;

    HttpServer(HttpServerOptions opts, Handler handler, Closed closed);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Takes the listening socket into the loop; false with the reason in *err.
    bool bind(std::string* err);
    int port() const { return port_; }
    // Runs the loops in threads of their own until stop().
    void start();
    // Ends the loops (from any thread but theirs), closes every connection, joins the workers.
    void stop();

    // Called on the front's loop when a client sends its end (FIN) while its request is with the
    // handler: an ordinary answer still goes (and then the connection closes), a request that would
    // wait long for nobody (a stream's first part) is best answered at once. Set before start().
    void on_ended(Closed fn) { ended_ = std::move(fn); }

    // Runs fn on the front's loop (from any thread).
    void post(std::function<void()> fn) { post_to(0, std::move(fn)); }
    // Runs fn on a worker thread.
    void work(std::function<void()> fn) { pool_.submit(std::move(fn)); }
    // A periodic timer on the front's loop.
    void every(int ms, std::function<void()> fn);

    // ---- from the front's loop; a connection gone meanwhile is passed over ----------------------
    // Answers the connection's request.
    void reply(uint64_t id, const HttpReply& r);
    // Answers with the head of an endless reply (a stream); parts follow through offer().
    void start_stream(uint64_t id, const HttpReply& head);
    // The newest part for streams: sent now to each that can take it, otherwise kept in place of any
    // part still waiting there.
    void offer(const std::vector<uint64_t>& ids, const HttpBody& part);
    // Ends a stream once the part being sent has gone.
    void end_stream(uint64_t id);
    size_t connections() const { return connCount_; }
    bool stopping() const { return stopping_; }

private:
    struct Conn;
    struct Loop;
    static void on_accept(evconnlistener*, int fd, struct sockaddr* sa, int len, void* arg);
    static void on_read(bufferevent* bev, void* arg);
    static void on_write(bufferevent* bev, void* arg);
    static void on_event(bufferevent* bev, short what, void* arg);
    static void on_deadline(int, short, void* arg);
    static void on_retry(int, short, void* arg);
    static void on_wake(int, short, void* arg);

    void accept_conn(Loop* l, uint64_t id, int fd);
    void post_to(size_t loop, std::function<void()> fn);
    Loop* owner(uint64_t id) const { return loops_[id % loops_.size()].get(); }
    void on_conn(uint64_t id, const std::function<void(Conn*)>& fn);
    void read_head(Conn* c);
    void dispatch(Conn* c, const HttpRequest& req);
    bool host_allowed(const HttpRequest& req) const;
    void refuse(Conn* c, int status, const std::string& why, bool log);
    void send_head(Conn* c, const HttpReply& r, bool endless, size_t bodyLen);
    void add_bytes(Conn* c, const HttpBody& b);
    bool count_address(Conn* c, const HttpRequest& req);
    void push_part(Conn* c);
    void reply_done(Conn* c);
    void close_conn(Conn* c);
    void arm_deadline(Conn* c, int ms);
    void run_posted(Loop* l);

    const HttpServerOptions opts_;
    const Handler handler_;
    const Closed closed_;
    Closed ended_;
    std::vector<std::string> allowedHosts_;
    std::vector<std::unique_ptr<Loop>> loops_;  // loops_[0] also runs the listener and the front
    evconnlistener* listener_ = nullptr;
    std::vector<event*> timers_;
    std::vector<std::unique_ptr<std::function<void()>>> timerFns_;
    int port_ = 0;
    size_t maxConns_ = 0;
    bool listenerPaused_ = false;  // loop 0's
    std::atomic<bool> stopping_{false};
    uint64_t nextSeq_ = 1;         // loop 0's
    std::atomic<size_t> connCount_{0};
    HttpPool pool_;
};
