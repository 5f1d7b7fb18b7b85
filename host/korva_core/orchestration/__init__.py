"""The orchestration model: agents, sensors and perceptors of a training run."""
