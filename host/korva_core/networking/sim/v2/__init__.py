"""Version 2 of the simulator node and its simulator component."""
