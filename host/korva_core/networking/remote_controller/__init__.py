"""Controllers that run in containers of their own."""
