// What a viewer watches: a fixed window, or the whole image (which follows the image's size), at a step;
// and how such a view becomes a request the server can serve.
#pragma once

#include "client.h"

struct ViewKey {
    bool whole = true;
    I32 x0 = 0, y0 = 0, dx = 0, dy = 0;  // the window when not whole
    I32 incrx = 1, incry = 1;

    auto operator<=>(const ViewKey&) const = default;

    // The request for this view under the given layout.
    ImgNetRequest request(const ClientLayout& layout) const;
};

// Plans the view's request under layout by client_plan_window, which also refuses a window that begins
// outside an attached image.
ClientStatus plan_view(const ViewKey& key, const ClientLayout& layout, ClientWindow* out);
