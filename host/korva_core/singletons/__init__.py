"""Process-wide services of the host package."""
