"""Protocol messages of the platform's remote services, generated at build time from the ``.proto`` files here."""
