// _teskimgnet: the client library and the producer helper for Python. The rules (the probe, the clip,
// what the server refuses, the byte size and the plane layout) stay in the C++ libraries; this file
// only turns their results into numpy arrays and their failures into the package's exceptions. The
// public classes with their docstrings are in teskimgnet/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client.h"
#include "core/image_names.h"
#include "notice.h"
#include "producer.h"

namespace py = pybind11;

namespace {

// Raises the package's exception `cls` (defined in teskimgnet/_errors.py) with the library's message.
[[noreturn]] void raise(const char* cls, const std::string& message) {
    const py::object type = py::module_::import("teskimgnet._errors").attr(cls);
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_status(const ClientStatus& st) {
    switch (st.err) {
    case ClientErr::Request:
        raise("RequestError", st.message);
    case ClientErr::Timeout:
        raise("Timeout", st.message);
    case ClientErr::ByteCount:
    case ClientErr::Probe:
        raise("ProtocolError", st.message);
    case ClientErr::Mismatch:
    case ClientErr::Unsettled:  // the probe saw the image change from request to request
        raise("ImageChanged", st.message);
    case ClientErr::NoMemory:
        throw std::bad_alloc();
    default:
        raise("ConnectionFailed", st.message);
    }
}

// Samples are little-endian on the wire and in the shared image of a little-endian host.
py::dtype sample_dtype(int bytesPerSample) {
    switch (bytesPerSample) {
    case 1:
        return py::dtype("<u1");
    case 2:
        return py::dtype("<u2");
    default:
        return py::dtype("<u4");
    }
}

// An integer argument (anything operator.index takes) within [lo, hi]; `cls` is raised otherwise.
long long int_in(py::handle value, const char* what, long long lo, long long hi, const char* cls) {
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();  // TypeError: not an integer
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || v < lo || v > hi)
        raise(cls, std::string(what) + " " + py::str(index).cast<std::string>() + " is outside " +
                       std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

I32 to_i32(py::handle value, const char* what, const char* cls = "RequestError") {
    return static_cast<I32>(int_in(value, what, INT32_MIN, INT32_MAX, cls));
}

// Reply buffers handed to numpy without a copy: each array owns one, and gives it back when it is
// freed, so a grab loop receives into the buffers of frames it has dropped instead of allocating and
// clearing new ones. Used only with the GIL held.
struct BufferPool {
    static constexpr size_t kKept = 2;  // a loop holds the previous frame while the next comes in
    std::vector<std::vector<U8>> free;
};

struct PooledBuffer {
    std::vector<U8> data;
    std::shared_ptr<BufferPool> pool;
};

py::array pooled_array(PooledBuffer* buf, const py::dtype& dtype, std::vector<ssize_t> shape) {
    py::capsule owner(buf, [](void* p) {
        auto* b = static_cast<PooledBuffer*>(p);
        if (b->pool->free.size() < BufferPool::kKept) b->pool->free.push_back(std::move(b->data));
        delete b;
    });
    return py::array(dtype, std::move(shape), buf->data.data(), owner);
}

// The I/O time-out in milliseconds for a timeout in seconds: None waits for ever (-1); anything but a
// finite number above 0 is refused (a NaN converted to an integer is undefined).
int timeout_ms(const std::optional<double>& timeout) {
    if (!timeout) return -1;
    const double t = *timeout;
    if (!std::isfinite(t) || t <= 0)
        throw py::value_error("timeout must be a finite number of seconds above 0, or None; got " +
                              py::str(py::float_(t)).cast<std::string>());
    return static_cast<int>(std::clamp(std::ceil(t * 1000.0), 1.0, double{INT_MAX}));
}

void check_host(const std::string& host) {
    if (host.empty()) throw py::value_error("host must not be empty");
    if (host.find('\0') != std::string::npos) throw py::value_error("host must not hold a NUL character");
}

// The notice of notice.h on sys.stderr, once per connection; called from the timer's thread while
// the waiting call has let go of the GIL.
void write_busy_notice(const std::string& host, int port) {
    py::gil_scoped_acquire locked;
    try {
        py::module_::import("sys").attr("stderr").attr("write")("teskimgnet: " + notice_busy_text(host, port, "teskimgnet.Client(port=" + std::to_string(kNoticeHubPort) + ")") +
                                                          "\n");
    } catch (const py::error_already_set&) {
        // No stderr to tell (closed, or the interpreter on its way out): the wait goes on regardless.
    }
}

class Client {
public:
    Client(const std::string& host, int port, const std::optional<double>& timeout) : host_(host), port_(port) {
        check_host(host);
        if (port < 1 || port > 65535) raise("RequestError", "port " + std::to_string(port) + " is not 1 to 65535");
        const int ioMs = timeout_ms(timeout);
        ClientStatus st;
        {
            py::gil_scoped_release unlocked;
            st = conn_.connect(host, port, ioMs < 0 ? kClientDefaultConnectTimeoutMs
                                                    : std::min(ioMs, kClientDefaultConnectTimeoutMs));
        }
        if (!st.ok()) raise_status(st);
        conn_.set_io_timeout(ioMs);
    }

    // (attached, width, height, planes, bytes per sample); the layout later grabs are planned by.
    std::tuple<bool, I32, I32, int, int> probe() {
        ClientLayout layout;
        ClientStatus st;
        {
            py::gil_scoped_release unlocked;
            // Only the first exchange can wait for another client: then the server serves this one.
            std::optional<NoticeTimer> quiet;
            if (!answered_) quiet.emplace(kNoticeQuietMs, [this] { write_busy_notice(host_, port_); });
            st = conn_.probe(&layout);
        }
        answered_ = answered_ || st.ok();
        layout_.reset();
        if (!st.ok()) raise_status(st);
        layout_ = layout;
        return {layout.attached, layout.width, layout.height, layout.planes, layout.bytes_per_sample};
    }

    // The array (planes, rows, columns) and the header as a tuple in wire order.
    std::pair<py::array, py::tuple> grab(const std::optional<py::sequence>& window, const py::sequence& step) {
        if (!layout_) probe();
        const ClientLayout layout = *layout_;
        ImgNetRequest req = client_whole_request(layout, 1, 1);
        if (window) {
            if (py::len(*window) != 4) raise("RequestError", "window is (x0, y0, width, height)");
            req.x0 = to_i32((*window)[0], "x0");
            req.y0 = to_i32((*window)[1], "y0");
            req.dx = to_i32((*window)[2], "width");
            req.dy = to_i32((*window)[3], "height");
        }
        if (py::len(step) != 2) raise("RequestError", "step is (horizontal, vertical)");
        req.incrx = to_i32(step[0], "horizontal step");
        req.incry = to_i32(step[1], "vertical step");

        // A request the server cannot serve would end the server, and one that begins outside the image
        // would be pulled back to its last column or row: both refused here, before they are sent.
        ClientWindow w;
        ClientStatus st = client_plan_window(layout, req, &w);
        if (!st.ok()) raise_status(st);
        ClientReply reply;
        if (!pool_->free.empty()) {
            reply.payload = std::move(pool_->free.back());
            pool_->free.pop_back();
        }
        {
            py::gil_scoped_release unlocked;
            st = conn_.request(req, &reply);
            if (st.ok()) st = client_check_reply(layout, req, reply, &w);
        }
        if (!st.ok()) {
            // A reply that does not fit the probed layout: probe again before the next request.
            if (st.err == ClientErr::Mismatch) layout_.reset();
            raise_status(st);
        }
        const ImgNetReplyHeader& h = reply.hdr;
        py::tuple header = py::make_tuple(h.bytes, h.x0, h.y0, h.dx, h.dy, h.incrx, h.incry);
        auto* buf = new PooledBuffer{std::move(reply.payload), pool_};
        return {pooled_array(buf, sample_dtype(w.bytes_per_sample), {w.planes, w.ycnt, w.xcnt}), std::move(header)};
    }

    void close() {
        if (conn_.is_open()) conn_.end();
        layout_.reset();
    }

    bool is_open() const { return conn_.is_open(); }
    const std::string& host() const { return host_; }
    int port() const { return port_; }

private:
    ClientConnection conn_;
    std::optional<ClientLayout> layout_;
    std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
    std::string host_;
    int port_;
    bool answered_ = false;
};

class Image {
public:
    Image(const std::string& name, py::handle typeArg, py::handle widthArg, py::handle heightArg,
          py::handle pitchArg, bool replace) {
        const U32 type = type_arg(typeArg);
        const I32 width = to_i32(widthArg, "width", "ProducerError");
        const I32 height = to_i32(heightArg, "height", "ProducerError");
        std::optional<I32> pitch;
        if (!pitchArg.is_none()) pitch = to_i32(pitchArg, "pitch", "ProducerError");
        I32 bpp = 0, clss = 0;
        const bool known = check_image_type(static_cast<I32>(type), &bpp, &clss) >= 0;
        if (!pitch && known && img_planes(clss) > 1 && width == INT32_MAX)
            raise("ProducerError", "pitch " + std::to_string(int64_t{width} + 1) + " does not fit 32 bits");
        const I32 wanted = pitch ? *pitch : img_default_pitch(width, known ? img_planes(clss) : 1);
        std::string err;
        if (img_.create(name, type, width, height, wanted, &err,
                        replace ? ExistingName::Replace : ExistingName::Refuse) != 0)
            raise("ProducerError", err);
    }

    // The planes as views of the mapping, (height, width) with the pitch as row stride, or with
    // `full` the whole rows, (height, pitch); `self` goes into each array as its base, so the mapping
    // lives as long as any view.
    static py::list planes(py::object self, bool full) {
        const Image& me = self.cast<const Image&>();
        const img_layout_t& l = me.img_.layout();
        const ssize_t bytes = l.bpp / 8;
        const image d = me.img_.descriptor();
        py::list out;
        for (int i = 0; i < l.planes; ++i)
            out.append(py::array(sample_dtype(static_cast<int>(bytes)),
                                 std::vector<ssize_t>{d.dy, full ? d.pitch : d.dx},
                                 std::vector<ssize_t>{d.pitch * bytes, bytes}, me.img_.plane(i), self));
        return out;
    }

    // With `keep`, the helper's keeper thread announces the image again to a restarted server.
    void announce(bool keep, double interval) {
        if (withdrawn_) raise("ProducerError", "the image " + img_.name() + " was withdrawn");
        const int ms = keep ? interval_ms(interval) : 0;  // a bad interval refuses before the record goes
        std::string err;
        if (img_.announce(&err) != 0) raise("ProducerError", err);
        if (keep && img_.start_keeper(&err, ms) != 0) raise("ProducerError", err);
    }

    std::string keep_announced() {
        std::string err;
        AnnounceState st;
        {
            py::gil_scoped_release unlocked;
            st = img_.keep_announced(&err);
        }
        if (st == AnnounceState::Failed) raise("ProducerError", err);
        return announce_state_name(st);
    }

    void start_keeper(double interval) {
        const int ms = interval_ms(interval);
        std::string err;
        if (img_.start_keeper(&err, ms) != 0) raise("ProducerError", err);
    }

    // The keeper thread never takes the GIL, but a wait for it to end should not hold it either.
    void stop_keeper() {
        py::gil_scoped_release unlocked;
        img_.stop_keeper();
    }

    // Closes the descriptor (what the server watches for) and removes the name. The mapping stays
    // until the object is gone, since numpy views of it may still be about.
    void withdraw() {
        stop_keeper();
        img_.close_descriptor();
        img_.remove_name();
        withdrawn_ = true;
    }

    bool withdrawn() const { return withdrawn_; }
    bool keeper_running() const { return img_.keeper_running(); }
    std::string last_state() const { return announce_state_name(img_.last_state()); }
    bool holds_name() const { return img_.holds_name(); }
    const std::string& name() const { return img_.name(); }
    image descriptor() const { return img_.descriptor(); }
    int bits_per_sample() const { return img_.layout().bpp; }
    int plane_count() const { return img_.layout().planes; }
    int nbytes() const { return img_.layout().bytes; }

private:
    static int interval_ms(double seconds) {
        if (!(seconds > 0 && seconds <= 3600))
            raise("ProducerError", "keeper interval " + py::str(py::float_(seconds)).cast<std::string>() +
                                       " s is not above 0 and at most 3600");
        return std::max(1, static_cast<int>(seconds * 1000.0));
    }

    // A type by number, or by one of the names of the type table ("rgb", "gray16", ...).
    static U32 type_arg(py::handle typeArg) {
        if (!py::isinstance<py::str>(typeArg))
            return static_cast<U32>(int_in(typeArg, "type", 0, UINT32_MAX, "ProducerError"));
        const std::string text = typeArg.cast<std::string>();
        U32 type = 0;
        if (!img_type_parse(text, &type)) {
            std::string names;
            for (const ImgTypeName& n : img_type_names()) names += std::string(names.empty() ? "" : ", ") + n.name;
            raise("ProducerError", "unknown image type \"" + text + "\" (names: " + names + ")");
        }
        return type;
    }

    SharedImage img_;
    bool withdrawn_ = false;
};

}  // namespace

PYBIND11_MODULE(_teskimgnet, m) {
    m.doc() = "C++ core of the teskimgnet package; use the classes of teskimgnet itself.";
    m.attr("DEFAULT_PORT") = kImgNetPort;
    m.attr("PLACEHOLDER_SIZE") = py::make_tuple(kClientPlaceholderWidth, kClientPlaceholderHeight);
    m.attr("VERSION") = TESKIMGNET_VERSION;
    py::dict names;
    for (const ImgTypeName& n : img_type_names()) names[n.name] = n.type;
    m.attr("TYPE_NAMES") = names;

    py::class_<Client>(m, "Client")
        .def(py::init<const std::string&, int, const std::optional<double>&>(), py::arg("host"), py::arg("port"),
             py::arg("timeout"))
        .def("probe", &Client::probe)
        .def("grab", &Client::grab, py::arg("window"), py::arg("step"))
        .def("close", &Client::close)
        .def_property_readonly("is_open", &Client::is_open)
        .def_property_readonly("host", &Client::host)
        .def_property_readonly("port", &Client::port);

    py::class_<Image>(m, "SharedImage")
        .def(py::init<const std::string&, py::handle, py::handle, py::handle, py::handle, bool>(), py::arg("name"),
             py::arg("type"), py::arg("width"), py::arg("height"), py::arg("pitch"), py::arg("replace"))
        .def("planes", &Image::planes, py::arg("full"))
        .def("announce", &Image::announce, py::arg("keep"), py::arg("interval"))
        .def("keep_announced", &Image::keep_announced)
        .def("start_keeper", &Image::start_keeper, py::arg("interval"))
        .def("stop_keeper", &Image::stop_keeper)
        .def("withdraw", &Image::withdraw)
        .def_property_readonly("withdrawn", &Image::withdrawn)
        .def_property_readonly("keeper_running", &Image::keeper_running)
        .def_property_readonly("last_state", &Image::last_state)
        .def_property_readonly("holds_name", &Image::holds_name)
        .def_property_readonly("name", &Image::name)
        .def_property_readonly("type", [](const Image& i) { return i.descriptor().type; })
        .def_property_readonly("width", [](const Image& i) { return i.descriptor().dx; })
        .def_property_readonly("height", [](const Image& i) { return i.descriptor().dy; })
        .def_property_readonly("pitch", [](const Image& i) { return i.descriptor().pitch; })
        .def_property_readonly("bits_per_sample", &Image::bits_per_sample)
        .def_property_readonly("plane_count", &Image::plane_count)
        .def_property_readonly("nbytes", &Image::nbytes);
}
