"""The orchestration model: agents, sensors and perceptors of a training run."""

from korva_core.orchestration.entities import Agent

__all__ = ["Agent"]
