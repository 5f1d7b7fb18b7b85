// WorldRelay: initialisation, the component registry, the relay-wide reset
// and the queries.
#include "worldrelay.hpp"

namespace worldrelay::ops {

namespace {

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
        set_item(waiting_, sim_id, plus(get_or(waiting_, sim_id, py(0)), 1));
    }
    CreationTurn(const CreationTurn&) = delete;
    CreationTurn& operator=(const CreationTurn&) = delete;

    ~CreationTurn() {
        if (finalizing()) return;
        nb::error_scope keep;  // leaving must not disturb an error in flight
        auto left = attempt_now([&] {
            object count = get(waiting_, sim_id_);
            if (!count.is_valid()) return;
            object remaining = minus(count, 1);
            if (truthy(remaining)) {
                set_item(waiting_, sim_id_, remaining);
                return;
            }
            del_item(waiting_, sim_id_);
            del_item(locks_, sim_id_);
        });
        if (!left) left.error().report_unraisable(sim_id_);
    }

  private:
    object waiting_, locks_, sim_id_;
};

}  // namespace

Task<object> initialize(object self) {
    // The flag goes first: messages for the paired sim that arrive while its
    // component is being created are handled.
    setattr(self, "_is_initialized"_id, true);
    object assigned = getattr(self, "assigned_sim_id"_id);
    if (is_nonempty_text(assigned)) co_await invoke_async(self, "_get_or_create_sim_component"_id, assigned);
    logger.debug_text([] { return std::string("WorldRelay initialized"); });
    co_return none();
}

Task<object> get_or_create_sim_component(object self, Text sim_id) {
    if (object found = get(getattr(self, "sim_components"_id), sim_id); found.is_valid()) co_return found;

    object locks = getattr(self, "_sim_creation_locks"_id);
    object lock = get(locks, sim_id);
    if (!lock.is_valid()) {
        lock = call(getattr(global("asyncio"_id), "Lock"_id));
        set_item(locks, sim_id, lock);
    }
    CreationTurn turn(self, sim_id);  // left after the lock is released: declared first
    co_await call_method(lock, "acquire"_id);
    Held held(lock);
    // Another caller may have created it while this one waited.
    if (object found = get(getattr(self, "sim_components"_id), sim_id); found.is_valid()) co_return found;

    static const KwNames kw{"sim_id", "env_init"};
    object component = call_kw(global("SimComponent"_id), kw, sim_id, getattr(self, "env_init"_id));
    co_await call_method(component, "init"_id);
    set_item(getattr(self, "sim_components"_id), sim_id, component);
    logger.debug_text([&] { return cat("Created new sim component for sim_id: ", shown(sim_id)); });
    co_return component;
}

Task<object> reset(object self) {
    // One after the other; the dict iterator itself refuses a registry that
    // grew meanwhile.
    for (object component : iterate(call_method(getattr(self, "sim_components"_id), "values"_id)))
        co_await call_method(component, "reset"_id);
    setattr(self, "_episode_step"_id, 0);
    object counters = getattr(self, "_episode_step_by_sim"_id);
    object zero = py(0);
    for (object key : iterate(list_of(counters))) set_item(counters, key, zero);
    co_return none();
}

Task<object> is_compute_done(object) { co_return py(false); }

object get_name(handle) { return py("WorldRelay"); }

object get_sim_count(handle self) { return py(static_cast<long long>(length(getattr(self, "sim_components"_id)))); }

object get_sim_ids(handle self) {
    object ids = new_list();
    for (object component : iterate(list_of(call_method(getattr(self, "sim_components"_id), "values"_id)))) {
        object id = call_method(component, "get_sim_id"_id);
        if (!id.is_none()) append(ids, id);
    }
    return ids;
}

object get_sim_component_for_sim_id(handle self, Text sim_id) {
    return get_or(getattr(self, "sim_components"_id), sim_id, Py_None);
}

object get_all_sim_components(handle self) { return dict_of(getattr(self, "sim_components"_id)); }

object is_initialized(handle self) { return getattr(self, "_is_initialized"_id); }

}  // namespace worldrelay::ops
