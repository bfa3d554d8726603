// The pages the front serves, compiled in: the viewer (tools/web/page) and the fleet's dashboard
// (tools/hub/page), each file with its Content-Type.
#pragma once

#include <string>

#include "http_server.h"

struct HttpPageFile {
    const char* type;
    HttpBody body;
};

// The viewer's file at path ("/" is index.html); null when there is none.
const HttpPageFile* http_viewer_file(const std::string& path);
// The dashboard's file at path ("/" is dashboard.html); null when there is none.
const HttpPageFile* http_dashboard_file(const std::string& path);
