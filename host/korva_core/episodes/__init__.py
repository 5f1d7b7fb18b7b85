"""The host side of an episode: the episode loop around the simulator and agent relays, and the demo."""
