"""korva_core: runtime core of the korva agent-training platform."""
