# Types of korva_core.networking.sim.v2.worldrelay, the simulator relay (checked against the built module by
# stubtest). Simulator components are the host's and typed Any here.
from typing import Any

from korva_core.networking.streamhub import EventMessage, StreamHub

class WorldRelay(StreamHub):
    """The simulator node: one simulator component per sim id."""

    env_init: dict[str, Any]
    scale_via_cluster: bool
    assigned_sim_id: str | None
    sim_components: dict[str, Any]
    sim_done_state: dict[str, bool]
    def __init__(
        self,
        env_init: dict[str, Any] | None = None,
        redis_url: str = "redis://localhost:6379",
        input_topic: str = "korva.sim.input",
        output_topic: str = "korva.sim.output",
        consumer_group: str = "korva-sim-consumer-group",
        consumer_name: str | None = None,
        processor_idle_timeout: int = 300,
        assigned_sim_id: str | None = None,
        scale_via_cluster: bool = False,
        max_in_flight_messages: int = 256,
    ) -> None: ...
    async def init(self) -> None: ...
    async def process_message(self, message: EventMessage) -> dict[str, Any] | None: ...
    async def reset(self) -> None: ...
    async def is_compute_done(self) -> bool: ...
    def get_name(self) -> str: ...
    def get_sim_count(self) -> int: ...
    def get_sim_ids(self) -> list[str]: ...
    def get_sim_component_for_sim_id(self, sim_id: str) -> Any | None: ...
    def get_all_sim_components(self) -> dict[str, Any]: ...
    def is_initialized(self) -> bool: ...
