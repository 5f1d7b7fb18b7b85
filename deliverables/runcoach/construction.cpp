// RunCoach: its attribute table and its constructor.
#include "runcoach.hpp"

namespace runcoach {

const Attributes& run_coach_attributes() {
    static const Attributes table{
        {"config"_name, Start::Given, "the trainer's configuration: a TrainerConfig made from the given dict"},
        {"_is_initialized"_name, Start::False, "set once init() has run the whole start-up"},
        {"network_mgr"_name, Start::None, "the network manager the trainer makes, if any"},
    };
    return table;
}

namespace ops {

object construct(handle self, Dict config) {
    run_coach_attributes().set_up(self, {call_with(global("TrainerConfig"_id), tuple(), dict_of(config))});
    // SIGTERM and SIGINT go to the trainer's handler, which a subclass may override.
    object signal = global("signal"_id);
    object handler = getattr(self, "_handle_signal_interrupt"_id);
    call_method(signal, "signal"_id, getattr(signal, "SIGTERM"_id), handler);
    call_method(signal, "signal"_id, getattr(signal, "SIGINT"_id), handler);
    return none();
}

}  // namespace ops

}  // namespace runcoach
