// _recording: the pages of a TIFF recording (teskimgnet-record's, or any TIFF whose samples fit an
// image type) through the tools' own reader, as numpy arrays, and the tools' writer for
// Client.record. A module of its own, built only where libtiff is; teskimgnet.read_recording and
// Client.record say so when it is not.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <tuple>
#include <utility>

#include <cstring>
#include <string>

#include "recording.h"

namespace py = pybind11;

namespace {

[[noreturn]] void raise_error(const std::string& message) {
    const py::object type = py::module_::import("teskimgnet._errors").attr("Error");
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

// A recording being written, page after page, in teskimgnet-record's format: for Client.record.
class Writer {
public:
    Writer(const std::string& path, bool bigtiff, const std::string& compression, const std::string& software) {
        teskimgnet::RecCompression c;
        if (!teskimgnet::recording_parse_compression(compression, &c))
            throw py::value_error("compress must be none, deflate or zstd, not " + compression);
        std::string err;
        if (!writer_.open(path, bigtiff, c, software, &err)) raise_error(err);
    }

    // One page: samples of shape (planes, rows, columns), uint8, uint16 or uint32, and what its
    // description says of the frame.
    void write(const py::array& samples, int64_t time_us, bool attached, std::pair<int, int> image,
               std::array<int, 4> window, std::pair<int, int> step) {
        const py::buffer_info b = samples.request();
        const bool fits = b.ndim == 3 && (b.itemsize == 1 || b.itemsize == 2 || b.itemsize == 4) &&
                          (b.format == "B" || b.format == "H" || b.format == "I" || b.format == "L") &&
                          (samples.flags() & py::array::c_style) != 0;
        if (!fits)
            throw py::value_error(
                "samples must be a C-contiguous array of shape (planes, rows, columns) of uint8, uint16 or uint32");
        const teskimgnet::RecFrame frame{static_cast<int>(b.shape[2]), static_cast<int>(b.shape[1]),
                                         static_cast<int>(b.shape[0]), static_cast<int>(b.itemsize),
                                         static_cast<const U8*>(b.ptr)};
        teskimgnet::RecPageInfo info;
        info.index = writer_.pages();
        info.time_us = time_us;
        info.attached = attached;
        std::tie(info.image_width, info.image_height) = image;
        info.x0 = window[0];
        info.y0 = window[1];
        info.dx = window[2];
        info.dy = window[3];
        std::tie(info.incrx, info.incry) = step;
        std::string err;
        bool ok = false;
        {
            py::gil_scoped_release unlocked;
            ok = writer_.write_page(frame, teskimgnet::recording_page_json(info), &err);
        }
        if (!ok) raise_error(err);
    }

    void close() {
        std::string err;
        if (!writer_.close(&err)) raise_error(err);
    }

    uint64_t pages() const { return writer_.pages(); }

private:
    teskimgnet::RecordingWriter writer_;
};

// [(samples of shape (planes, rows, columns), little-endian unsigned; the page's description)].
py::list read_pages(const std::string& path) {
    teskimgnet::RecordingReader reader;
    teskimgnet::RecPage page;
    std::string err;
    py::list out;
    bool ok = false;
    {
        py::gil_scoped_release unlocked;
        ok = reader.open(path, &err);
    }
    for (;;) {
        if (ok) {
            py::gil_scoped_release unlocked;
            ok = reader.next(&page, &err);
        }
        if (!ok) break;
        const char* dtype = page.bytes_per_sample == 1 ? "<u1" : page.bytes_per_sample == 2 ? "<u2" : "<u4";
        py::array a(py::dtype(dtype), {page.planes, page.height, page.width});
        std::memcpy(a.mutable_data(), page.samples.data(), page.samples.size());
        out.append(py::make_tuple(std::move(a), py::str(page.description)));
    }
    if (!err.empty()) raise_error(err);
    return out;
}

}  // namespace

PYBIND11_MODULE(_recording, m) {
    m.doc() = "TIFF recordings for teskimgnet.read_recording.";
    m.def("read_pages", &read_pages, py::arg("path"));
    py::class_<Writer>(m, "Writer")
        .def(py::init<const std::string&, bool, const std::string&, const std::string&>(), py::arg("path"),
             py::arg("bigtiff"), py::arg("compression"), py::arg("software"))
        .def("write", &Writer::write, py::arg("samples"), py::arg("time_us"), py::arg("attached"), py::arg("image"),
             py::arg("window"), py::arg("step"))
        .def("close", &Writer::close)
        .def_property_readonly("pages", &Writer::pages);
}
