# Types of korva_core.networking.streamhub, the stream event core (checked against the built module by stubtest).
import threading
from abc import ABCMeta, abstractmethod
from types import TracebackType
from typing import Any, ClassVar

from pydantic import BaseModel, ConfigDict
from typing_extensions import Self

class EventMessage(BaseModel):
    """One decoded stream entry."""

    model_config: ClassVar[ConfigDict]
    message_id: str
    timestamp: float
    data: dict[str, Any]
    correlation_id: str | None = None
    unique_id: str | None = None

class ProcessorInstance:
    """The record of one per-unique-id processor."""

    unique_id: str
    consumer_name: str
    is_running: bool
    message_count: int
    last_activity: float | None
    thread: threading.Thread | None
    def __init__(self, unique_id: str, consumer_name: str) -> None: ...

class StreamHub(metaclass=ABCMeta):
    """The abstract base of every stream node."""

    redis_url: str
    input_topic: str
    output_topic: str
    consumer_group: str
    consumer_name: str
    max_in_flight_messages: int
    redis_client: Any
    processor_idle_timeout: int
    processors: dict[str, ProcessorInstance]
    processor_lock: threading.RLock
    unique_ids: set[str]
    # While reads fail: the longest pause between two reads, and how often a repeated failure is summarised.
    read_retry_max_delay: float
    read_error_report_interval: float
    def __init__(
        self,
        redis_url: str = "redis://localhost:6379",
        input_topic: str = "korva.input",
        output_topic: str = "korva.output",
        consumer_group: str = "korva-consumer-group",
        consumer_name: str | None = None,
        processor_idle_timeout: int = 300,
        max_in_flight_messages: int = 256,
    ) -> None: ...
    async def connect(self, max_retries: int = 10, base_delay: float = 1.0) -> None: ...
    async def disconnect(self) -> None: ...
    async def create_consumer_group(self) -> None: ...
    async def drain_pending_entries(self) -> int: ...
    async def read_messages(self, count: int = 10, block: int = 500) -> list[EventMessage]: ...
    def get_processor_stats(self) -> dict[str, Any]: ...
    async def acknowledge_message(self, message_id: str) -> None: ...
    async def acknowledge_messages(self, message_ids: list[str]) -> None: ...
    async def publish_message(
        self, data: dict[str, Any], correlation_id: str | None = None, unique_id: str | None = None
    ) -> str: ...
    @abstractmethod
    async def process_message(self, message: EventMessage) -> dict[str, Any] | None: ...
    async def start(self) -> None: ...
    async def stop(self) -> None: ...
    async def __aenter__(self) -> Self: ...
    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: TracebackType | None
    ) -> None: ...
