"""The trainer's configuration, built from the dictionary a trainer is constructed with.

Unknown entries are refused (pydantic's ``ValidationError``, a ``ValueError``), so a misspelt option fails at
construction instead of being ignored. Attributes stay writable: the orchestration step replaces
``active_working_directory`` with the run's own directory.
"""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict, Field

from korva_core.trainer_target_enum import TrainerTargetEnum


class _Section(BaseModel):
    model_config = ConfigDict(extra="forbid")


class KubernetesConfig(_Section):
    # Development mode: the job is submitted to the cluster directly instead of through the platform.
    is_dev: bool = False
    namespace: str = "default"
    image: str = "korva/trainer:latest"
    cpu: str = "2"
    memory: str = "4Gi"


class TargetConfig(_Section):
    type: TrainerTargetEnum = TrainerTargetEnum.LOCAL
    # What simulates the runs, and the transport the trainer speaks to it.
    sim_info: str = "local"
    protocol: str = "redis"
    kubernetes: KubernetesConfig = Field(default_factory=KubernetesConfig)


class FlagsConfig(_Section):
    # A dry run writes the job configuration it would submit and stops before training.
    dry_run_enabled: bool = False
    dry_run_output_dir: str = "dry_run"
    dry_run_output_file: str = "job_config.json"
    print_debug_info: bool = False


class PostProcessingConfig(_Section):
    """What a trainer does with the trained policies once training has ended."""

    export_onnx: bool = True
    bundle_dir: str | None = None
    full_checkpoint: bool = False


class TrainerConfig(_Section):
    target: TargetConfig = Field(default_factory=TargetConfig)
    active_working_directory: str = "runs"
    flags: FlagsConfig = Field(default_factory=FlagsConfig)
    postprocessing: PostProcessingConfig = Field(default_factory=PostProcessingConfig)
    num_workers: int = Field(default=1, ge=1)
