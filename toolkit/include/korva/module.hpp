// A module's own names. What a module binds when it loads (its host modules
// and classes, its logger, its JSON encoder class) lives in the module's
// dictionary and is looked up there each time it is used, as Python looks up
// a module's globals, so host tests patch them as they patch any module:
//     unittest.mock.patch("korva_core.networking.streamhub.redis_util", fake)
//
//   NB_MODULE(worldrelay, m) {
//       init_module(m);
//       bind_import("asyncio", "asyncio");
//       bind_import_attr("SimComponent", "korva_core.networking.sim.v2.sim_component", "SimComponent");
//       ...
//   }
//   object component = call(global("SimComponent"_id), ...);
#pragma once

#include "korva/py.hpp"

namespace korva {

// module.<name> = value
void bind(const char* name, handle value);
// import module; module.<name> = it (returned too)
object bind_import(const char* name, const char* module);
// module.<name> = module_path.attr
object bind_import_attr(const char* name, const char* module, const char* attr);
// The module's global `name` as it is now (NameError when it is not bound).
object global(PyObject* name);
// The same, or a null object when it is not bound.
object global_opt(PyObject* name);
// This module's own module object.
handle this_module();

namespace detail {
void set_module(handle module);
}

}  // namespace korva
