"""The teacher server: ``hostshim`` (a teacher loaded from a plug-in URL) and its gRPC transport.

``python -m korva_core.networking.remote_agent.isolation_server --host HOST --port PORT`` serves one.
"""
