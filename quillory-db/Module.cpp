// The two entry points that Node looks up in the module file.
#include "Addon.hpp"

#include <node_api.h>

extern "C" {

// Node-API version 9, not 10: Node 20 crashes while loading a module that declares 10.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 9; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    drawTypeTags();
    return initAll(env, exports);
}

}  // extern "C"
