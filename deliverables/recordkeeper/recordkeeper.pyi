"""The episode historian: consumes episode steps and writes a flattened parquet dataset."""

from typing import Any, Iterator

from korva_core.networking.streamhub import EventMessage, StreamHub

def _sanitize_filename(value: str | None) -> str: ...
def _normalize_vector(value: Any) -> list[Any]: ...
def _normalize_field_name(value: str | None) -> str: ...
def _normalize_sensor_names(names: list[str | None]) -> list[str]: ...
def _coerce_float(value: Any) -> float | None: ...

class RowBuffer:
    """The step rows buffered since the last flush, held column by column; each item reads as a buffered-row dict."""
    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __getitem__(self, index: int) -> dict[str, Any]: ...
    def __iter__(self) -> Iterator[dict[str, Any]]: ...
    def append(self, row: dict[str, Any]) -> None: ...
    def clear(self) -> None: ...

class PartCommit:
    """A written part (or entries handled without rows) whose stream entries wait for their commit."""
    @property
    def part(self) -> str: ...
    def __len__(self) -> int: ...

class ParquetSchema:
    """The Arrow schema of one of the historian's datasets."""
    @property
    def names(self) -> list[str]: ...
    @property
    def types(self) -> list[str]: ...
    def __len__(self) -> int: ...

class ParquetPartWriter:
    """An open part file of one of the historian's datasets."""
    @property
    def path(self) -> str: ...
    def close(self) -> None: ...

class RecordKeeper(StreamHub):
    """Consumes episode steps and writes a flattened parquet dataset."""

    flush_rows: int
    flush_bytes: int
    flush_interval: float
    claim_min_idle: float
    callback_timeout: float
    stop_redis_wait: float
    output_path: str
    skill_name: str | None
    include_raw_json: bool
    run_id: str | None
    training_results_topic: str | None
    total_cycles: int | None
    _callback_url: str | None
    _job_id: str | None
    _is_initialized: bool
    _writer: ParquetPartWriter | None
    _schema: ParquetSchema | None
    _cycle_writer: ParquetPartWriter | None
    _cycle_schema: ParquetSchema | None
    _obs_dim: int | None
    _act_dim: int | None
    _obs_names: list[str] | None
    _obs_fields: list[str] | None
    _warned_obs_name_mismatch: bool
    _pending_rows: RowBuffer
    _flush_lock: Any
    _output_file: str | None
    _cycle_output_file: str | None
    _parts_dir: str | None
    _cycle_parts_dir: str | None
    _part_index: int
    _cycle_part_index: int
    _current_skill_name: str | None
    _cycle_indices: dict[str, int]
    _skill_total_cycles: dict[str, int]
    _cycle_metadata_written: bool
    _last_cycle_average_reward: dict[str, float]
    _last_cycle_episode_stats: dict[str, dict[str, Any]]
    _last_cycle_steps_per_sec: dict[str, Any]
    _last_cycle_scenario_idx: dict[str, Any]
    _shutdown: Any
    _loop_task: Any
    _loop_ended: Any
    _stop_asked: bool
    _stop_began: float | None
    _stop_wait_left: float | None
    _stop_wait_cut: bool
    _loop_cutter: Any
    _entry_in_hand: tuple[str, str, str, float] | None
    _batch_in_flight: RowBuffer | None
    _uncommitted_parts: list[PartCommit]
    _pending_cycles: list[tuple[str, float | None, int, tuple[str, str, str, float] | None]]
    _parts_to_filter: list[tuple[str, str]]
    _committed_rows: dict[str, list[int]]
    _removed_rows: list[tuple[str, int, int]]
    _reread_entries: int
    _commit_marks: str | None
    _commit_lock: Any
    _commits_unchecked: str | None
    _flush_failure: str | None
    _flush_failure_told: list[Any] | None
    _own_pending_lost: bool
    _claims_refused: bool
    _failed_entries: dict[tuple[str, str], None]
    _next_claim_at: float
    _next_adoption_at: float
    _flush_retry_at: float
    _commit_retry_at: float
    _commit_failures: int
    _dropped_vectors: dict[str, int]
    _generations: dict[str, tuple[str, float]]
    _metrics_posts: list[tuple[int, str, str, bytes, Any]]
    _metrics_poster: Any
    _metrics_executor: Any

    def __init__(
        self,
        redis_url: str = "redis://localhost:6379",
        input_topic: str = "korva.episodes",
        output_topic: str = "korva.episodes",
        consumer_group: str = "korva-historian-group",
        output_path: str = "./historian_output",
        skill_name: str | None = None,
        include_raw_json: Any = False,
        training_results_topic: str | None = "korva.ppo.training_results",
        total_cycles: int | float | None = None,
        callback_url: str | None = None,
        job_id: str | None = None,
    ) -> None: ...
    async def init(self) -> None: ...
    async def disconnect(self) -> None: ...
    async def stop(self) -> None: ...
    @staticmethod
    def _compact_parts(parts_dir: str | None, final_path: str | None) -> str | None: ...
    async def _create_consumer_group_for_topic(self, topic: str, start_id: str = "0") -> None: ...
    async def start(self) -> None: ...
    def _ensure_writer(self) -> None: ...
    def _ensure_cycle_writer(self) -> None: ...
    def _write_cycle_metadata(self) -> None: ...
    def _write_cycle_summary(self, average_reward: float | None, skill_name: str) -> None: ...
    def _finalize_cycle_summary(self, average_reward: float | None) -> None: ...
    def _is_training_result_payload(self, payload: dict[str, Any]) -> bool: ...
    async def _handle_training_result(self, payload: dict[str, Any]) -> None: ...
    async def _fire_cycle_callback(self, skill_name: str) -> None: ...
    def _coerce_vector(self, vector: list[Any], target_len: int, label: str) -> list[float | None]: ...
    def _materialize_row(self, row: dict[str, Any]) -> dict[str, Any]: ...
    def _flush_rows(self, rows: RowBuffer | list[dict[str, Any]]) -> None: ...
    async def _drain_pending(self) -> None: ...
    async def process_message(self, message: EventMessage) -> None: ...
