/*
 * Resolves a view against a layout, then plans the resulting request under that same layout.
 */
#include "view.h"

ImgNetRequest ViewKey::request(const ClientLayout& layout) const {
    if (!whole) return ImgNetRequest{x0, y0, dx, dy, incrx, incry};
    // x0, y0, dx and dy are ignored here.
    return client_whole_request(layout, incrx, incry);
}

ClientStatus plan_view(const ViewKey& key, const ClientLayout& layout, ClientWindow* out) {
    return client_plan_window(layout, key.request(layout), out);
}
