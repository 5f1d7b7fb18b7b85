# Types of korva_core.networking.remote_agent.hostcore, the request adapter (checked against the built module by
# stubtest). The protocol's request and response messages are generated protobuf classes of the host, typed Any
# here.
from abc import ABC, abstractmethod
from typing import Any

from korva_core.networking.remote_agent.gatehouse import Gatehouse

class HostCore(ABC):
    """The abstract base of every teacher server."""

    id: str
    host: str
    port: int
    hostshim: Gatehouse
    config: dict[str, Any]
    sim_id: str
    run_id: str
    def __init__(
        self,
        hostshim: type[Gatehouse],
        host: str,
        port: int,
        config: dict[str, Any] = ...,
        historian_moniker_mqtt: str | None = None,
        *args: Any,
        **kwargs: Any,
    ) -> None: ...
    @abstractmethod
    async def init(self) -> None: ...
    @abstractmethod
    async def start(self) -> None: ...
    @abstractmethod
    async def stop(self) -> None: ...
    @abstractmethod
    async def make(self, req: Any) -> Any: ...
    @abstractmethod
    async def reset(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def close(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def compute_reward(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def compute_action_mask(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def compute_success_criteria(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def compute_termination(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def transform_sensors(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def transform_action(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def filtered_sensor_space(self, req: Any = None) -> Any: ...
    @abstractmethod
    async def get_custom_action_space(self, req: Any = None) -> Any: ...
