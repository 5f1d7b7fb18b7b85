#include "korva/toolkit.hpp"

namespace korva {

void init_module(handle module) {
    detail::set_module(module);
    init_function_type(module);
    init_coroutine_type(module);
    init_lock_type(module);
}

}  // namespace korva
