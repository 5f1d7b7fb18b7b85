"""Where a training run is carried out."""

from __future__ import annotations

from enum import Enum


class TrainerTargetEnum(str, Enum):
    """The training targets. ``KUBERNETES``, ``KUBERNETES_JOB`` and ``KORVA`` run remotely; the others here.

    Members are texts, so a configuration may give the target as ``"local"``; their text form is the value.
    """

    LOCAL = "local"
    KUBERNETES = "kubernetes"
    KUBERNETES_JOB = "kubernetes_job"
    KORVA = "korva"

    def __str__(self) -> str:
        return self.value

    @property
    def is_remote(self) -> bool:
        return self in (TrainerTargetEnum.KUBERNETES, TrainerTargetEnum.KUBERNETES_JOB, TrainerTargetEnum.KORVA)
