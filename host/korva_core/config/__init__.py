"""Configuration models of the host package."""
