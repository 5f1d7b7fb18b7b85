// The helpers the runcoach sources share: the trainer's configuration and the
// settings as they are at each use, and the error of a required operation.
#include "runcoach.hpp"

namespace runcoach {

object config_value(handle self, PyObject* section, PyObject* name) {
    object config = getattr(self, "config"_id);
    if (section) config = getattr(config, section);
    return getattr(config, name);
}

object setting(PyObject* name) { return getattr(global("settings"_id), name); }

void not_implemented(const char* operation) {
    raise(PyExc_NotImplementedError, cat(operation, " not implemented but is required"));
}

}  // namespace runcoach
