"""Small utilities of the host package."""
