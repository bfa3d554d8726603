// _recording: the pages of a TIFF recording (teskimgnet-record's, or any TIFF whose samples fit an
// image type) through the tools' own reader, as numpy arrays. A module of its own, built only where
// libtiff is; teskimgnet.read_recording says so when it is not.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "recording.h"

namespace py = pybind11;

namespace {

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
    if (!err.empty()) {
        const py::object type = py::module_::import("teskimgnet._errors").attr("Error");
        PyErr_SetString(type.ptr(), err.c_str());
        throw py::error_already_set();
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(_recording, m) {
    m.doc() = "TIFF recordings for teskimgnet.read_recording.";
    m.def("read_pages", &read_pages, py::arg("path"));
}
