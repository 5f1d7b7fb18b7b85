"""A teacher plug-in as a user writes one: it steers a point towards a target.

Served remotely with ``python -m korva_core.networking.remote_agent.isolation_server --plugin-dir <this folder>``
and made with the URL of this file (``file:///.../pilot_teacher.py``).
"""

import numpy as np

from korva_core import spaces
from korva_core.orchestration.agent.tutorbase import TutorBase

REQUIREMENTS = ["numpy"]


class PilotTeacher(TutorBase):
    name = "pilot"

    def __init__(self):
        super().__init__()
        self.rewards = []  # what this teacher handed out since it was made

    async def transform_sensors(self, sensors, action):
        return {"offset": np.asarray(sensors["target"], dtype=np.float32)
                - np.asarray(sensors["position"], dtype=np.float32)}

    async def compute_reward(self, transformed_sensors, action, sim_reward):
        reward = float(sim_reward) - float(np.linalg.norm(transformed_sensors["offset"]))
        self.rewards.append(reward)
        return reward

    async def compute_action_mask(self, transformed_sensors, action):
        # Never push away from the target along x.
        return [True, bool(transformed_sensors["offset"][0] <= 0), bool(transformed_sensors["offset"][0] >= 0)]

    async def compute_success_criteria(self, transformed_sensors, action):
        return bool(np.linalg.norm(transformed_sensors["offset"]) < 0.1)

    async def compute_termination(self, transformed_sensors, action):
        return len(self.rewards) >= 3

    async def transform_action(self, transformed_sensors, action):
        return np.array([[0.0, 0.0], [-0.1, 0.0], [0.1, 0.0]], dtype=np.float32)[int(action)]

    async def filtered_sensor_space(self):
        return ["position", "target"]

    async def get_custom_action_space(self):
        return spaces.Discrete(3)
