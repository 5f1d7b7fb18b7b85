"""Perceptor side of the stream nodes."""
