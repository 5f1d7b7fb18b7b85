"""Version 1 of the vantorium protocols: ``main_pb2`` (messages) and ``main_pb2_grpc`` (service stubs)."""
