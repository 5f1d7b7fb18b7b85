"""The platform API client, as far as the trainer uses it: job submission.

A recording stand-in: it sends nothing. Each client keeps the requests it would send (``requests``: method,
URL, JSON body) and every client made is listed in ``APINoCode.instances``, so tests see what reached it.
"""

from __future__ import annotations

from typing import Any, ClassVar


class Jobs:
    def __init__(self, client: "APINoCode") -> None:
        self._client = client

    def _body(self, config: Any, orchestration: Any, train_cycles: int) -> dict[str, Any]:
        return {
            "trainer_config": config.model_dump(mode="json") if hasattr(config, "model_dump") else config,
            "orchestration": orchestration.to_json() if hasattr(orchestration, "to_json") else orchestration,
            "train_cycles": train_cycles,
        }

    async def submit_kubernetes(self, config: Any, orchestration: Any, train_cycles: int) -> dict[str, Any]:
        return self._client._record("POST", "/jobs/kubernetes", self._body(config, orchestration, train_cycles),
                                    (config, orchestration, train_cycles))

    async def submit_korva(self, config: Any, orchestration: Any, train_cycles: int) -> dict[str, Any]:
        return self._client._record("POST", "/jobs/korva", self._body(config, orchestration, train_cycles),
                                    (config, orchestration, train_cycles))


class APINoCode:
    instances: ClassVar[list["APINoCode"]] = []

    def __init__(self, base_url: str) -> None:
        if not isinstance(base_url, str) or not base_url:
            raise ValueError("the platform API needs a base URL")
        self.base_url = base_url
        self.requests: list[tuple[str, str, dict[str, Any]]] = []
        self.calls: list[tuple[str, tuple[Any, ...]]] = []
        self.jobs = Jobs(self)
        APINoCode.instances.append(self)

    def _record(self, method: str, route: str, body: dict[str, Any], args: tuple[Any, ...]) -> dict[str, Any]:
        self.requests.append((method, self.base_url + route, body))
        self.calls.append((route, args))
        return {"status": "submitted", "route": route}
