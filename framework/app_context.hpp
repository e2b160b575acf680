#pragma once
// The application context generated at build time (tools/gen_context.cpp) from
// app.conf.json, frontend-dist/index.html and icons/32x32.png; compiled into
// vt_app_context. The entry builds the table, then hands it to build_app_context
// on its large-stack thread.
#include "webview_app.hpp"

namespace vtfw {

// The embedded page table: the one key "/index.html", stored Brotli-compressed.
AssetTable make_asset_table();

// Settings, window, icon pixels, identity, access list and bridge script around
// the given table, which it takes over.
AppContext build_app_context(AssetTable table);

}  // namespace vtfw
