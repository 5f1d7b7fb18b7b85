"""Scenarios that a teacher can be bound to."""
