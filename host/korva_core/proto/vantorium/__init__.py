"""The vantorium protocol family."""
