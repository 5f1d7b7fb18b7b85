"""Client of the platform's API (a sibling package of korva_core)."""
