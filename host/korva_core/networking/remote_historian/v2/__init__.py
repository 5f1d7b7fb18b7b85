"""The episode historian, version 2 (the recordkeeper module)."""
