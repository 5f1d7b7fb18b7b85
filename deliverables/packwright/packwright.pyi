# Types of korva_core.orchestration.packwright, the offline bundle export (checked against the built module by
# stubtest).
from typing import Any

async def export_packwright(job_dir: str, out_dir: str, full_checkpoint: Any = False) -> str | None: ...
