"""The episode historian."""
