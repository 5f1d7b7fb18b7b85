"""Agent side of the stream nodes."""
