// WorldRelay: construction, initialisation, the component registry, the
// relay-wide reset and the queries.
#include "worldrelay.hpp"

namespace worldrelay::ops {

namespace {

object new_dict() {
    PyObject* d = PyDict_New();
    if (!d) throw_current();
    return steal(d);
}

bool non_empty_text(handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

// One caller of a sim's creation lock, holding it or waiting for it, counted
// in `_sim_creation_waiting` for its whole scope. The last caller to leave
// drops the sim's lock and count, however the creation ended (a destroyed
// frame included); while others wait the lock stays, so one sim id never has
// two creations at once.
class CreationTurn {
  public:
    CreationTurn(handle self, handle sim_id)
        : waiting_(getattr(self, "_sim_creation_waiting"_id)),
          locks_(getattr(self, "_sim_creation_locks"_id)),
          sim_id_(borrow(sim_id)) {
        object count = get_or(waiting_, sim_id.ptr(), py(0));
        object more = steal(PyNumber_Add(count.ptr(), py(1).ptr()));
        if (!more.is_valid()) throw_current();
        set_item(waiting_, sim_id, more);
    }
    CreationTurn(const CreationTurn&) = delete;
    CreationTurn& operator=(const CreationTurn&) = delete;

    ~CreationTurn() {
        nb::error_scope keep;  // leaving must not disturb an error in flight
        try {
            object count = get(waiting_, sim_id_.ptr());
            if (!count.is_valid()) return;
            object left = steal(PyNumber_Subtract(count.ptr(), py(1).ptr()));
            if (!left.is_valid()) throw_current();
            if (truthy(left)) {
                set_item(waiting_, sim_id_, left);
                return;
            }
            for (const object& map : {waiting_, locks_})
                if (PyObject_DelItem(map.ptr(), sim_id_.ptr()) != 0) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_current();
                    PyErr_Clear();
                }
        } catch (...) {
            restore_exception(std::current_exception());
            PyErr_WriteUnraisable(sim_id_.ptr());
        }
    }

  private:
    object waiting_, locks_, sim_id_;
};

}  // namespace

object init(handle self, Args& a) {
    object group = a.obj(4);
    object assigned = a.obj(7);
    // A paired relay reads every entry of its input stream: its group is its own.
    if (non_empty_text(assigned)) group = py(cat(group, "-", assigned));
    static const KwNames kw{"redis_url",     "input_topic",           "output_topic",          "consumer_group",
                            "consumer_name", "processor_idle_timeout", "max_in_flight_messages"};
    call_kw(getattr(global("StreamHub"_id), "__init__"_id), kw, self, a.obj(1), a.obj(2), a.obj(3), group, a.obj(5), a.obj(6),
            a.obj(9));

    object env_init = a.obj(0);
    if (env_init.is_none() || PyDict_GET_SIZE(env_init.ptr()) == 0) env_init = new_dict();
    setattr(self, "env_init"_id, env_init);
    setattr(self, "scale_via_cluster"_id, truthy(a[8]));
    setattr(self, "assigned_sim_id"_id, assigned);
    setattr(self, "sim_components"_id, new_dict());
    setattr(self, "sim_done_state"_id, new_dict());
    setattr(self, "_is_initialized"_id, false);
    setattr(self, "_current_episode_id"_id, none());
    setattr(self, "_episode_step"_id, 0);
    // The episode id and step counter of every sim; the two attributes above
    // show those of the sim named here (the one last reset or stepped).
    setattr(self, "_current_episode_by_sim"_id, new_dict());
    setattr(self, "_episode_step_by_sim"_id, new_dict());
    setattr(self, "_episode_state_sim_id"_id, none());
    // Clock-made episode ids issued so far: the last second used and how many.
    setattr(self, "_last_generated_episode"_id, none());
    // One creation at a time per sim id. A sim's lock lives while callers hold
    // or wait for it (counted per sim id); the last one to leave drops it, so
    // failed creations leave nothing behind.
    setattr(self, "_sim_creation_locks"_id, new_dict());
    setattr(self, "_sim_creation_waiting"_id, new_dict());
    return none();
}

Task<object> initialize(object self, Args) {
    // The flag goes first: messages for the paired sim that arrive while its
    // component is being created are handled.
    setattr(self, "_is_initialized"_id, true);
    object assigned = getattr(self, "assigned_sim_id"_id);
    if (non_empty_text(assigned)) co_await invoke_async(self, "_get_or_create_sim_component"_id, assigned);
    logger.debug_text([] { return std::string("WorldRelay initialized"); });
    co_return none();
}

Task<object> get_or_create_sim_component(object self, Args a) {
    object sim_id = a.obj(0);
    if (object found = get(getattr(self, "sim_components"_id), sim_id.ptr()); found.is_valid()) co_return found;

    object locks = getattr(self, "_sim_creation_locks"_id);
    object lock = get(locks, sim_id.ptr());
    if (!lock.is_valid()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        set_item(locks, sim_id, lock);
    }
    CreationTurn turn(self, sim_id);  // left after the lock is released: declared first
    co_await call_method(lock, "acquire"_id);
    Held held(lock);
    // Another caller may have created it while this one waited.
    if (object found = get(getattr(self, "sim_components"_id), sim_id.ptr()); found.is_valid()) co_return found;

    static const KwNames kw{"sim_id", "env_init"};
    object component = call_kw(global("SimComponent"_id), kw, sim_id, getattr(self, "env_init"_id));
    co_await call_method(component, "init"_id);
    set_item(getattr(self, "sim_components"_id), sim_id, component);
    logger.debug_text([&] { return cat("Created new sim component for sim_id: ", sim_id); });
    co_return component;
}

Task<object> reset(object self, Args) {
    object values = call_method(getattr(self, "sim_components"_id), "values"_id);
    object iter = steal(PyObject_GetIter(values.ptr()));
    if (!iter.is_valid()) throw_current();
    // One after the other; the dict iterator itself refuses a registry that
    // grew meanwhile.
    while (true) {
        PyObject* raw = PyIter_Next(iter.ptr());
        if (!raw) {
            if (PyErr_Occurred()) throw_current();
            break;
        }
        object component = steal(raw);
        co_await call_method(component, "reset"_id);
    }
    setattr(self, "_episode_step"_id, 0);
    object counters = getattr(self, "_episode_step_by_sim"_id);
    object keys = steal(PySequence_List(counters.ptr()));
    if (!keys.is_valid()) throw_current();
    object zero = py(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) set_item(counters, PyList_GET_ITEM(keys.ptr(), i), zero);
    co_return none();
}

Task<object> is_compute_done(object, Args) { co_return py(false); }

object get_name(handle, Args&) { return py("WorldRelay"); }

object get_sim_count(handle self, Args&) {
    Py_ssize_t n = PyObject_Length(getattr(self, "sim_components"_id).ptr());
    if (n < 0) throw_current();
    return py(static_cast<long long>(n));
}

object get_sim_ids(handle self, Args&) {
    object components = steal(PySequence_List(call_method(getattr(self, "sim_components"_id), "values"_id).ptr()));
    if (!components.is_valid()) throw_current();
    object out = steal(PyList_New(0));
    if (!out.is_valid()) throw_current();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(components.ptr()); ++i) {
        object id = call_method(PyList_GET_ITEM(components.ptr(), i), "get_sim_id"_id);
        if (!id.is_none() && PyList_Append(out.ptr(), id.ptr()) != 0) throw_current();
    }
    return out;
}

object get_sim_component_for_sim_id(handle self, Args& a) {
    return get_or(getattr(self, "sim_components"_id), a[0].ptr(), Py_None);
}

object get_all_sim_components(handle self, Args&) {
    return call(handle((PyObject*)&PyDict_Type), getattr(self, "sim_components"_id));
}

object is_initialized(handle self, Args&) { return getattr(self, "_is_initialized"_id); }

}  // namespace worldrelay::ops
