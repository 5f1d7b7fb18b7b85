// The korva toolkit: everything a deliverable module needs to define
// Python-shaped classes with C++ bodies. See toolkit/README.md.
#pragma once

#include "korva/args.hpp"
#include "korva/attributes.hpp"
#include "korva/classes.hpp"
#include "korva/coro.hpp"
#include "korva/json.hpp"
#include "korva/lock.hpp"
#include "korva/log.hpp"
#include "korva/module.hpp"
#include "korva/py.hpp"
#include "korva/quoting.hpp"
#include "korva/relay.hpp"
#include "korva/stream.hpp"
#include "korva/values.hpp"

namespace korva {

// Module initialisation: creates the toolkit's function, coroutine and lock types
// for this module. Call first in NB_MODULE.
void init_module(handle module);

}  // namespace korva
