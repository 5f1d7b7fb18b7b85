"""The client factory of remote controller containers."""

from korva_core.networking.container_client import ContainerClient, make_factory

__all__ = ["ContainerClient", "make"]

make = make_factory("remote controller")
