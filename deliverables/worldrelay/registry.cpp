// WorldRelay: construction, initialisation, the component registry, the
// relay-wide reset and the queries.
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

object init(handle self, OptDict env_init, Text redis_url, Text input_topic, Text output_topic, Text consumer_group,
            OptText consumer_name, Int processor_idle_timeout, OptText assigned_sim_id, object scale_via_cluster,
            Int max_in_flight_messages) {
    object group = consumer_group;
    // A paired relay reads every entry of its input stream: its group is its own.
    if (is_nonempty_text(assigned_sim_id)) group = py(cat(group, "-", assigned_sim_id));
    static const KwNames kw{"redis_url",
                            "input_topic",
                            "output_topic",
                            "consumer_group",
                            "consumer_name",
                            "processor_idle_timeout",
                            "max_in_flight_messages"};
    call_kw(getattr(global("StreamHub"_id), "__init__"_id), kw, self, redis_url, input_topic, output_topic, group,
            consumer_name, processor_idle_timeout, max_in_flight_messages);

    object env = env_init.is_none() || length(env_init) == 0 ? new_dict() : object(env_init);
    setattr(self, "env_init"_id, env);
    setattr(self, "scale_via_cluster"_id, truthy(scale_via_cluster));
    setattr(self, "assigned_sim_id"_id, assigned_sim_id);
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
    logger.debug_text([&] { return cat("Created new sim component for sim_id: ", sim_id); });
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
