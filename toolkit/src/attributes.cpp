/*
 * Keeps a table of instance attributes, each row giving a name, how its value starts, how it
 * resets and a meaning text. set_up assigns every row on a new object, taking caller-supplied
 * values for the rows marked Given and building the others from their Start kind. reset walks the
 * same table and either renews or clears the rows that ask for it. described reports the table
 * back to Python as (name, start text, meaning) triples.
 */
#include "korva/attributes.hpp"

#include "korva/lock.hpp"
#include "korva/module.hpp"
#include "korva/values.hpp"

namespace korva {

namespace {

// An attribute of a library: as the module bound it (its tests patch it
// there), else as imported.
object library_attr(PyObject* bound_name, const char* library, PyObject* attr) {
    // A module global of the same name wins over a fresh import, so whatever object is bound there
    // is the one consulted.
    object bound = global_opt(bound_name);
    return getattr(bound.is_valid() ? bound : import(library), attr);
}

// The containers and locks are built anew on each call, so two instances, or a set_up and a later
// reset, never share one dict, list, set or lock.
object start_value(Start start) {
    switch (start) {
        case Start::None: return none();
        case Start::False: return py(false);
        case Start::Zero: return py(0);
        case Start::ZeroFloat: return py(0.0);
        case Start::EmptyDict: return new_dict();
        case Start::EmptySet: return new_set();
        case Start::EmptyList: return new_list();
        case Start::AsyncLock: return call(library_attr("asyncio"_id, "asyncio", "Lock"_id));
        case Start::AsyncCondition: return call(library_attr("asyncio"_id, "asyncio", "Condition"_id));
        case Start::AsyncEvent: return call(library_attr("asyncio"_id, "asyncio", "Event"_id));
        case Start::ThreadRLock: return call(library_attr("threading"_id, "threading", "RLock"_id));
        case Start::SharedLock: return new_shared_lock();
        case Start::Given: break;
    }
    // Given rows are skipped by set_up, so control only gets here when reset asks a Given row with
    // Reset::Renew to renew.
    raise_runtime_error("an attribute given to the constructor has no start value of its own");
}

// Human-readable form of each Start kind, used only in the triples that described() returns.
const char* start_text(Start start) {
    switch (start) {
        case Start::Given: return "given";
        case Start::None: return "None";
        case Start::False: return "False";
        case Start::Zero: return "0";
        case Start::ZeroFloat: return "0.0";
        case Start::EmptyDict: return "{}";
        case Start::EmptySet: return "set()";
        case Start::EmptyList: return "[]";
        case Start::AsyncLock: return "asyncio.Lock()";
        case Start::AsyncCondition: return "asyncio.Condition()";
        case Start::AsyncEvent: return "asyncio.Event()";
        case Start::ThreadRLock: return "threading.RLock()";
        case Start::SharedLock: return "a lock shared by coroutines and threads";
    }
    // Only reached for a value outside the enumerators listed above.
    return "";
}

}  // namespace

Attributes::Attributes(std::initializer_list<Attribute> rows) : rows_(rows) {}

// Supplied values are taken in table order, and only Given rows take them. For rows [a Given, b
// Zero, c Given] and given {x, y}, the result is a=x, b=0, c=y.
void Attributes::set_up(handle self, std::initializer_list<handle> given) const {
    const handle* next = given.begin();
    for (const Attribute& row : rows_) {
        if (row.start != Start::Given) {
            setattr(self, row.name.id(), start_value(row.start));
            continue;
        }
        // Too few values raise at the first unmatched Given row, and the attributes before it stay
        // set.
        if (next == given.end()) raise_runtime_error(cat("no value given for the attribute ", row.name.text));
        setattr(self, row.name.id(), *next++);
    }
    // Too many values raise only after every row has been assigned.
    if (next != given.end()) raise_runtime_error("more values given than the attribute table has given attributes");
}

// Renew binds a new start value. Clear keeps the same object and calls its clear(), so other
// holders of that object see it emptied. Any other policy leaves the attribute untouched.
void Attributes::reset(handle self) const {
    for (const Attribute& row : rows_) {
        if (row.reset == Reset::Renew) {
            setattr(self, row.name.id(), start_value(row.start));
        } else if (row.reset == Reset::Clear) {
            call_method(getattr(self, row.name.id()), "clear"_id);
        }
    }
}

// The triples come in table order, in a tuple that Python code can read but not change.
object Attributes::described() const {
    object rows = new_list();
    for (const Attribute& row : rows_) append(rows, tuple(row.name.text, start_text(row.start), row.meaning));
    return tuple_of(rows);
}

}  // namespace korva
