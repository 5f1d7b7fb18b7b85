"""Agent contexts handed to the agent relay."""
