// A node class's attribute contract, declared once: a table of its instance
// attributes (name, how a new instance starts, what it means, what a reset
// does with it) from which construction and resets follow, and which the
// class shows as `_attribute_table` for checks against its stub.
//
//     static const Attributes table{
//         {"context"_name, Start::Given, "the agent being served"},
//         {"agent_processors"_name, Start::EmptyDict, "unique id -> agent component", Reset::Renew},
//         {"_schema_ready"_name, Start::AsyncEvent, "set once the schema is locked", Reset::Clear},
//     };
//     table.set_up(self, {context});          // every attribute, in table order
//     table.reset(self);                      // the attributes a reset returns to their start
//     b.attr("_attribute_table", table.described());
#pragma once

#include "korva/py.hpp"

#include <initializer_list>
#include <vector>

namespace korva {

// An attribute's name: its text and its interned Python string, for a name
// that code reads as well as a table declares (the toolkit's own, say):
//     inline constexpr Name kReadFailures = "_read_failures"_name;
//     getattr(self, kReadFailures.id());
struct Name {
    const char* text;
    PyObject* (*make)();
    PyObject* id() const { return make(); }
};
namespace literals {
template <fixed_string S>
constexpr Name operator""_name() {
    return Name{interned_text<S>(), &interned<S>};
}
}  // namespace literals

// How a new instance's attribute starts.
enum class Start {
    Given,           // a value the constructor hands over (in table order)
    None,            // None
    False,           // False
    Zero,            // 0
    ZeroFloat,       // 0.0
    EmptyDict,       // a new {}
    EmptySet,        // a new set()
    EmptyList,       // a new []
    AsyncLock,       // a new asyncio.Lock()
    AsyncCondition,  // a new asyncio.Condition() with a lock of its own
    AsyncEvent,      // a new asyncio.Event(), not set
    ThreadRLock,     // a new threading.RLock()
    SharedLock,      // a new lock that coroutines and threads share (lock.hpp)
};

// What a reset of the instance's state does with the attribute.
enum class Reset {
    Keep,   // nothing
    Renew,  // a new start value (a new container: holders of the old one keep it)
    Clear,  // the same container emptied, the same event cleared (holders see it)
};

struct Attribute {
    Name name;
    Start start;
    const char* meaning;
    Reset reset = Reset::Keep;
};

class Attributes {
  public:
    Attributes(std::initializer_list<Attribute> rows);
    // Sets every attribute on `self` in table order; the Given ones take the
    // values of `given`, in their order (their count must match).
    void set_up(handle self, std::initializer_list<handle> given) const;
    // Returns the attributes whose reset is not Keep to their start, in table order.
    void reset(handle self) const;
    // ((name, start, meaning), ...) for the class's `_attribute_table`.
    object described() const;

  private:
    std::vector<Attribute> rows_;
};

}  // namespace korva
