"""Class decorators of the host package."""
