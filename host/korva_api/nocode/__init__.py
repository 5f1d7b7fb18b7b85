"""The no-code platform API."""
