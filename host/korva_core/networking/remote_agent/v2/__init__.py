"""Version 2 of the agent node and its agent component."""
