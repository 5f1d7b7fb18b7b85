"""Direct submission of a training job to a Kubernetes cluster (development mode), and its job configuration.

The job configuration is what a dry run writes and what a direct submission would apply. This host layer
talks to no cluster: ``submit_job`` records the configuration it would apply in ``submitted``.
"""

from __future__ import annotations

import re
from typing import Any

from pydantic import BaseModel

from korva_core.config.trainer_config import TrainerConfig
from korva_core.settings import settings

submitted: list["KubernetesJobConfig"] = []


class KubernetesJobConfig(BaseModel):
    job_name: str
    namespace: str
    image: str
    cpu: str
    memory: str
    run_id: str | None
    train_cycles: int | None
    trainer_config: dict[str, Any]
    orchestration: dict[str, Any]


def _job_name(orchestration: Any) -> str:
    # Kubernetes object names: lower-case alphanumerics and "-", at most 63 characters.
    name = re.sub(r"[^a-z0-9-]+", "-", str(orchestration.get_id()).lower()).strip("-")
    return ("korva-train-" + name)[:63].rstrip("-") or "korva-train"


def _generate_job_config(config: TrainerConfig, orchestration: Any,
                         train_cycles: int | None = None) -> KubernetesJobConfig:
    kubernetes = config.target.kubernetes
    return KubernetesJobConfig(
        job_name=_job_name(orchestration),
        namespace=kubernetes.namespace,
        image=kubernetes.image,
        cpu=kubernetes.cpu,
        memory=kubernetes.memory,
        run_id=settings.RUN_ID,
        train_cycles=train_cycles,
        trainer_config=config.model_dump(mode="json"),
        orchestration=orchestration.to_json(),
    )


async def submit_job(config: TrainerConfig, orchestration: Any, train_cycles: int) -> KubernetesJobConfig:
    job = _generate_job_config(config, orchestration, train_cycles)
    submitted.append(job)
    return job
