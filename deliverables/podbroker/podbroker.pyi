# Types of korva_core.networking.podbroker, container spawning (checked against the built module by stubtest). The
# clients of spawned containers are the host's and typed Any here.
from typing import Any

# Seconds the compute broker has to answer a spawn (None: no bound); read at each spawn.
SPAWN_TIMEOUT_S: float | None

def broker_container_id(prefix: str, full_name: str, job_id: str | None = None) -> str: ...

class PodBroker:
    """Spawns remote agent, perceptor and controller containers through the compute broker; class-level state."""

    @classmethod
    async def agent(
        cls, plugin_url: str, container_id: str | None = None, image: str | None = None, connect_timeout: float = 30.0
    ) -> Any: ...
    @classmethod
    async def perceptor(
        cls, plugin_url: str, container_id: str | None = None, image: str | None = None, connect_timeout: float = 30.0
    ) -> Any: ...
    @classmethod
    async def controller(
        cls, plugin_url: str, container_id: str | None = None, image: str | None = None, connect_timeout: float = 30.0
    ) -> Any: ...
    @classmethod
    async def release(cls, container_id: str) -> None: ...
    @classmethod
    async def release_all(cls) -> None: ...
