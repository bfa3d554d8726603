// Client side of the window protocol: connect to the image server, request windows, receive whole
// replies and work out how their payload is laid out.
//
// A reply alone cannot always tell its layout (at step 1, one plane of 3h rows and three planes of h
// rows have the same length), so the layout comes from a probe: a 1 x 1 window far outside any image,
// which the server clips to the image's last pixel. Later replies are checked against that layout, and
// most changes of the image in between show up as a mismatch. Not all: a reply whose header and length
// are the same under the new layout as under the old passes and is read under the old one. So it goes
// for a window inside a one-plane 8-bit image whose producer leaves (the placeholder echoes the window
// it is asked for), and for a window of the whole height when one plane of 3h rows gives way to three
// planes of h rows or the reverse. A second probe after the last reply shows every change still in
// place then (teskimgnet-grab makes one); only a change undone before it stays unseen. A new image of
// the same layout is no change here: its replies are read right, they just show the new picture.
//
// Records that producers wrote while no client was connected wait in the server's FIFO and are taken
// one per request, so the image may change with each of the first requests of a connection. probe()
// therefore asks until the layout holds still (see kClientSettleAttached); probe_once() asks once.
//
// Nothing here throws; every operation reports through a ClientStatus.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/placeholder.h"
#include "core/types.h"
#include "core/window.h"
#include "core/wire.h"

namespace teskimgnet {

// Largest reply byte count accepted. Real windows stay far below it (a whole 4096 x 4096 image of three
// planes is 48 MiB); a byte count beyond it is a lie or a stream out of step, and believing it would
// mean a huge allocation.
inline constexpr I32 kClientMaxReplyBytes = 256 * 1024 * 1024;

// The server refuses placeholder windows of more pixels than kImgMaxPlaceholderPixels (it ends itself
// doing so), so the client never asks for one.

// The probe's offsets: beyond any image, small enough that offset + 1 cannot overflow.
inline constexpr I32 kClientProbeOffset = 1 << 30;

inline constexpr int kClientDefaultConnectTimeoutMs = 5000;

// The size the whole image is taken to have while no producer is attached (core/placeholder.h).
inline constexpr I32 kClientPlaceholderWidth = kImgPlaceholderWidth;
inline constexpr I32 kClientPlaceholderHeight = kImgPlaceholderHeight;

// probe() takes a layout once this many probes in a row agree on it: two for an attached image, six
// for the placeholder, since a waiting record that names an object which is gone is dropped without
// changing what is served (so up to five such records in front of the live one are passed over).
inline constexpr int kClientSettleAttached = 2;
inline constexpr int kClientSettlePlaceholder = 6;
// At most this many probes before probe() gives up with ClientErr::Unsettled.
inline constexpr int kClientSettleMaxProbes = 32;

enum class ClientErr {
    Ok,
    NotConnected,  // no open connection
    Resolve,       // host name not found
    Connect,       // connect refused or failed
    Timeout,       // no progress within the time-out
    Io,            // send or receive failed
    NoReply,       // the server closed the connection instead of replying
    Truncated,     // the connection ended in the middle of a reply
    ByteCount,     // the reply's byte count is below the header size or above kClientMaxReplyBytes
    Probe,         // the probe's reply fits no image the server can hold
    Mismatch,      // a reply disagrees with the layout or with its request
    Request,       // a request the server cannot serve (it would end the server)
    NoMemory,      // the reply buffer could not be allocated
    Unsettled,     // the layout kept changing from probe to probe
};

struct ClientStatus {
    ClientErr err = ClientErr::Ok;
    std::string message;  // one line, without a trailing newline; empty when ok

    bool ok() const { return err == ClientErr::Ok; }
};

struct ClientReply {
    ImgNetReplyHeader hdr{};
    std::vector<U8> payload;  // hdr.bytes - kImgNetReplyHeaderSize bytes; the capacity is kept from reply to reply
};

// What the probe found out. While no producer is attached the server serves its one-plane, 8-bit
// placeholder picture at whatever size is asked for: attached is false and width and height are 0.
struct ClientLayout {
    bool attached = false;
    I32 width = 0;
    I32 height = 0;
    int planes = 1;             // 1, 2 or 3
    int bytes_per_sample = 1;   // 1, 2 or 4
    bool size_known = true;     // false for a layout given by hand: the clip cannot be predicted
};

// A reply's payload as laid out: planes of rows of samples, one after another, and the window it
// holds (the request's window after the server's clip).
struct ClientWindow {
    I32 x0 = 0, y0 = 0;  // served top-left corner
    I32 dx = 0, dy = 0;  // served width and height (dy of one plane, not multiplied by planes)
    I32 incrx = 1, incry = 1;
    I32 xcnt = 0;        // samples per row
    I32 ycnt = 0;        // rows per plane
    int planes = 1;
    int bytes_per_sample = 1;

    size_t plane_bytes() const {
        return static_cast<size_t>(xcnt) * static_cast<size_t>(ycnt) * static_cast<size_t>(bytes_per_sample);
    }
    size_t payload_bytes() const { return plane_bytes() * static_cast<size_t>(planes); }
};

// The probe request: 1 x 1 at (kClientProbeOffset, kClientProbeOffset), step 1.
ImgNetRequest client_probe_request();

// The whole image under layout at the given steps: its size while a producer is attached, otherwise
// kClientPlaceholderWidth x kClientPlaceholderHeight.
ImgNetRequest client_whole_request(const ClientLayout& layout, I32 incrx, I32 incry);

// The whole image's width and height under layout: the image's while a producer is attached,
// otherwise kClientPlaceholderWidth x kClientPlaceholderHeight.
I32 client_shown_width(const ClientLayout& l);
I32 client_shown_height(const ClientLayout& l);

// True when two layouts describe the same image shape (attached, size, planes, sample width).
bool client_same_layout(const ClientLayout& a, const ClientLayout& b);
// "no producer" or "640 x 480, 3 planes of 8-bit samples".
std::string client_layout_text(const ClientLayout& l);
// "1 plane" or "3 planes".
std::string client_planes_text(int planes);
// A window as the texts of every front end give it: "x0,y0,dx,dy".
std::string client_window_text(I32 x0, I32 y0, I32 dx, I32 dy);

// Reads the probe's reply (its header and payload length) into *out. Fails with ClientErr::Probe when
// the reply fits neither an attached image nor the placeholder.
ClientStatus client_probe_decode(const ImgNetReplyHeader& hdr, size_t payload_len, ClientLayout* out);

// The window the server will serve for req under layout, checked before sending: steps of at least 1,
// a non-empty window of at least one whole step after the clip, offsets not negative, and a reply
// within kClientMaxReplyBytes (and kImgMaxPlaceholderPixels while nothing is attached). Such a
// request cannot make the server fail. With a layout whose size is unknown the clip is not predicted.
//
// A window that begins outside an attached image (img_window_begins_inside) is refused too, though
// the server would serve it: it would pull the corner back to the last column or row, which is never
// the window meant. The refusal is ClientErr::Request with the message
// "window X,Y,W,H lies outside the WIDTH x HEIGHT image", for grab, the web viewer and Python alike.
ClientStatus client_plan_window(const ClientLayout& layout, const ImgNetRequest& req, ClientWindow* out);

// Checks a reply to req against layout and gives its payload layout in *out: steps as requested, the
// header's dy a multiple of the planes, the served window the one the layout predicts (or at least no
// larger than asked for when the size is unknown), and the byte count img_reply_bytes of the served
// window. Anything else is a ClientErr::Mismatch.
ClientStatus client_check_reply(const ClientLayout& layout, const ImgNetRequest& req,
                                const ClientReply& reply, ClientWindow* out);

// One connection to the server. Move-only; the destructor closes the socket.
class ClientConnection {
public:
    ClientConnection() = default;
    // Takes over an already connected stream socket (closed with the object).
    explicit ClientConnection(int fd) : fd_(fd) {}
    ~ClientConnection();
    ClientConnection(ClientConnection&& other) noexcept;
    ClientConnection& operator=(ClientConnection&& other) noexcept;
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Connects to host:port (a name or a numeric address), giving up after timeout_ms.
    ClientStatus connect(const std::string& host, int port, int timeout_ms = kClientDefaultConnectTimeoutMs);

    // Time-out for each later send_request and each later receive_reply as a whole, however the bytes
    // trickle in; 0 takes only what the socket can do at once, below 0 waits for ever (the default).
    // The server pauses after each reply and serves one client at a time, so keep it generous.
    void set_io_timeout(int timeout_ms) { io_timeout_ms_ = timeout_ms; }

    // Sends one request as a single 24-byte write: the server takes a request in one receive. After
    // any failure (a time-out, an error, a part of the request sent) the connection is closed.
    ClientStatus send_request(const ImgNetRequest& req);

    // Receives one whole reply. The connection ending before the first byte is ClientErr::NoReply;
    // ending later is ClientErr::Truncated. A byte count outside [kImgNetReplyHeaderSize,
    // kClientMaxReplyBytes] is ClientErr::ByteCount. After any failure the stream is out of step with
    // the replies, so the connection is closed.
    ClientStatus receive_reply(ClientReply* reply);

    // send_request, then receive_reply.
    ClientStatus request(const ImgNetRequest& req, ClientReply* reply);

    // Asks for the probe window until kClientSettleAttached (attached) or kClientSettlePlaceholder
    // (placeholder) probes in a row agree, and gives that layout. After max_probes probes without
    // agreement: ClientErr::Unsettled, naming the layouts seen. *seen, when given, receives the layout
    // of every probe made.
    ClientStatus probe(ClientLayout* out, int max_probes = kClientSettleMaxProbes,
                       std::vector<ClientLayout>* seen = nullptr);
    // Asks for the probe window once and reads the layout from its reply.
    ClientStatus probe_once(ClientLayout* out);

    // Ends the connection in order: a request of width 0, then close.
    void end();
    void close();

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    using Clock = std::chrono::steady_clock;
    // Now plus the I/O time-out; Clock::time_point::max() for none.
    Clock::time_point io_deadline() const;
    ClientStatus wait_ready(short events, const char* what, Clock::time_point deadline);
    // Fills buf completely by the deadline; *got tells how far it came when it fails.
    ClientStatus recv_all(U8* buf, size_t len, size_t* got, Clock::time_point deadline);

    int fd_ = -1;
    int io_timeout_ms_ = -1;
};

}  // namespace teskimgnet
