"""Simulator side of the stream nodes."""
