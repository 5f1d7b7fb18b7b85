"""Networking: stream nodes, their Redis client and the host components they drive."""
