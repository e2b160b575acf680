// The online manifest endpoint, set at configure time (VT_ONLINE_MANIFEST_URL). Alone in
// its library so that a test build can link a loopback endpoint instead.
#include "manifest.hpp"

namespace vt {

const char* const ONLINE_MANIFEST_URL = VT_ONLINE_MANIFEST_URL;

}  // namespace vt
