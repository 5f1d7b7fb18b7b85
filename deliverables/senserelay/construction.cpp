// SenseRelay: its attribute table and its constructor.
#include "senserelay.hpp"

namespace senserelay {

// The six Given entries receive, in table order, the six values construct passes to set_up; every
// other entry starts from its own start value.
const Attributes& sense_relay_attributes() {
    static const Attributes table{
        {"assigned_sim_id"_name, Start::Given, "the one sim this relay is paired with, or None"},
        {"perceptor_impls"_name, Start::Given, "perceptor implementations handed to every new component"},
        {"sensors"_name, Start::Given, "sensor schemas handed to every new component"},
        {"connection_urls"_name, Start::Given, "connection URLs handed to every new component"},
        {"scale_via_cluster"_name, Start::Given, "handed to every new component"},
        {"max_in_flight_messages"_name, Start::Given, "kept as given (None by default), in place of the base's"},
        {"perceptor_components"_name, Start::EmptyDict, "session key -> its perceptor component"},
        {"_perceptor_component_lock"_name, Start::SharedLock, "one component creation at a time, relay-wide"},
        {"_current_episode_per_session"_name, Start::EmptyDict, "session key -> the last episode id seen on it"},
        {"_is_initialized"_name, Start::False, "set by init(); until then no message is handled"},
        {"_episode_step"_name, Start::Zero, "set back to 0 by a reset request"},
        kLastGeneratedEpisode,
    };
    // The table is built once, on first use, and shared by every relay.
    return table;
}

namespace ops {

// Every argument is validated and converted before the base is initialised or any attribute is
// set, so a bad argument leaves the instance without any attribute from this table.
object construct(handle self, OptList sensors, OptList perceptor_impls, Text redis_url, Text input_topic,
                 Text output_topic, Text consumer_group, OptText consumer_name, Int processor_idle_timeout,
                 OptText assigned_sim_id, OptDict connection_urls, object scale_via_cluster,
                 object max_in_flight_messages) {
    // Every argument is checked before anything is set.
    object in_flight = none();
    // None stays None; any other value must be a number and is stored converted to int, otherwise
    // TypeError is raised naming the actual type.
    if (!max_in_flight_messages.is_none()) {
        if (!is_number(max_in_flight_messages))
            raise_type_error(cat("SenseRelay.__init__() argument 'max_in_flight_messages' must be int or None, not ",
                                 type_name_of(max_in_flight_messages)));
        in_flight = to_int(max_in_flight_messages);
    }

    // The consumer group given to the base is the one paired_group derives from the given group
    // and the assigned sim id.
    object group = paired_group(consumer_group, assigned_sim_id);
    // The pairing is logged only when an assigned sim id is given and is not empty.
    if (is_nonempty_text(assigned_sim_id))
        logger.debug(kTag, "Assigned to sim '%s', consumer group: %s", assigned_sim_id, group);
    // The base keeps its own max_in_flight_messages until the table sets this relay's.
    init_stream_hub(self, redis_url, input_topic, output_topic, group, consumer_name, processor_idle_timeout, object());

    // Each sensor definition is turned into a schema with SensorSchema.from_json; None gives an
    // empty list.
    object schemas = new_list();
    if (!sensors.is_none()) {
        object from_json = getattr(global("SensorSchema"_id), "from_json"_id);
        for (object definition : iterate(sensors)) append(schemas, call(from_json, definition));
    }
    // A falsy perceptor_impls, whether None or empty, becomes a new list, a None connection_urls
    // becomes a new dict, and scale_via_cluster is stored as a bool.
    sense_relay_attributes().set_up(self,
                                    {assigned_sim_id, truthy(perceptor_impls) ? object(perceptor_impls) : new_list(),
                                     schemas, connection_urls.is_none() ? new_dict() : dict_of(connection_urls),
                                     py(truthy(scale_via_cluster)), in_flight});
    return none();
}

}  // namespace ops

}  // namespace senserelay
