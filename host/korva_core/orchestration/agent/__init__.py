"""Agents and their teachers (``tutorbase``: the teacher base class)."""
